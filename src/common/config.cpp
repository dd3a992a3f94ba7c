#include "common/config.h"

#include <optional>

#include "common/files.h"

namespace brivo {

Config defaultConfig() {
  Config c;
  c.listenAddr = ":1935";
  c.twitchAddr = kDefaultTwitchAddr;
  c.twitchApp = "app";
  c.transitionUp = "filler";
  c.transitionDown = "jumpcut";
  c.progressivePercent = 20;
  c.replayWindowSec = 10;
  c.overlayLabel = "DIFFÉRÉ";
  c.overlayTextColor = "#ffffff";
  c.overlayBgColor = "#12141a";
  c.overlayAccentColor = "#5aa9ff";
  c.overlayOpacity = 78;
  c.overlaySize = 22;
  c.game = "cs2";
  c.highlights = false;
  c.highlightsMineOnly = true;
  c.hlCounterColor = "#ffcc00";
  c.hlCounterX = 2;
  c.hlCounterY = 90;
  c.hlCardColor = "#f0641e";
  c.hlResolution = "source";
  c.hlQuality = "haute";
  c.hlCardSize = 40;
  return c;
}

const settings::Fields<Config>& configFields() {
  using settings::fix::emptyToDefault;
  using Text = std::string;
  // Loading fills these from the defaults when empty or 0 (and an unknown
  // game becomes "cs2"); the other fields keep what the file holds. An
  // empty address means the default one (a hand-written file may leave them
  // out): never an address without a port.
  static const settings::Fields<Config> fields =
      settings::Fields<Config>(defaultConfig())
          .add("listenAddr", &Config::listenAddr, emptyToDefault<Text>())
          .add("twitchAddr", &Config::twitchAddr, emptyToDefault<Text>())
          .add("twitchApp", &Config::twitchApp, emptyToDefault<Text>())
          .add("streamKey", &Config::streamKey)
          .add("fillerFile", &Config::fillerFile)
          .add("fillerWidth", &Config::fillerWidth)
          .add("fillerHeight", &Config::fillerHeight)
          .add("fillerFps", &Config::fillerFps)
          .add("transitionUp", &Config::transitionUp, emptyToDefault<Text>())
          .add("transitionDown", &Config::transitionDown, emptyToDefault<Text>())
          .add("progressivePercent", &Config::progressivePercent, emptyToDefault<int>())
          .add("replayWindowSec", &Config::replayWindowSec, emptyToDefault<int>())
          .add("overlayLabel", &Config::overlayLabel, emptyToDefault<Text>())
          .add("overlayTextColor", &Config::overlayTextColor, emptyToDefault<Text>())
          .add("overlayBgColor", &Config::overlayBgColor, emptyToDefault<Text>())
          .add("overlayAccentColor", &Config::overlayAccentColor, emptyToDefault<Text>())
          .add("overlayOpacity", &Config::overlayOpacity, emptyToDefault<int>())
          .add("overlaySize", &Config::overlaySize, emptyToDefault<int>())
          .add("oauthRefreshToken", &Config::oauthRefreshToken)
          .add("twitchUserId", &Config::twitchUserId)
          .add("twitchLogin", &Config::twitchLogin)
          .add("game", &Config::game,
               [](Text& game, const Text& def) {
                 if (!isKnownGame(game)) game = def;
               })
          .add("highlights", &Config::highlights)
          .add("highlightsMineOnly", &Config::highlightsMineOnly)
          .add("hlCounterColor", &Config::hlCounterColor)
          .add("hlCounterX", &Config::hlCounterX)
          .add("hlCounterY", &Config::hlCounterY)
          .add("hlCardColor", &Config::hlCardColor)
          .add("hlResolution", &Config::hlResolution)
          .add("hlQuality", &Config::hlQuality)
          .add("hlCardSize", &Config::hlCardSize)
          .add("dumpHotkey", &Config::dumpHotkey)
          .add("ingestKey", &Config::ingestKey)
          .wholeIntegers();
  return fields;
}

void normalizeConfig(Config& c) { configFields().correct(c); }

nlohmann::ordered_json configToJson(const Config& c) { return configFields().toJson(c); }

void configFromJson(const nlohmann::json& j, Config& c) {
  (void)configFields().decode(j, c, settings::Decode::Lenient);
}

const std::map<std::string, GameCaps>& gameCapabilities() {
  static const std::map<std::string, GameCaps> table = {
      {"cs2", {"Counter-Strike 2", "faceit", true, true, true}},
      {"valorant", {"Valorant", "rankapi", false, false, false}},
  };
  return table;
}

bool isKnownGame(const std::string& key) { return gameCapabilities().count(key) > 0; }

const GameCaps& gameCaps(const std::string& key) {
  auto& t = gameCapabilities();
  auto it = t.find(key);
  return it == t.end() ? t.at("cs2") : it->second;
}

Result<Config> loadConfig(const std::filesystem::path& path, SecretCipher& cipher, Logger& log) {
  // Onto an empty record, not the defaults: only the normalised fields are
  // filled in below, and the highlight keys before.
  Config c;
  // Absent highlight keys keep their defaults; they cannot be filled in
  // afterwards like the fields of normalizeConfig, since 0 is a card
  // position of its own (the left or top edge).
  const Config d = defaultConfig();
  c.hlCounterColor = d.hlCounterColor;
  c.hlCounterX = d.hlCounterX;
  c.hlCounterY = d.hlCounterY;
  c.hlCardColor = d.hlCardColor;
  c.hlResolution = d.hlResolution;
  c.hlQuality = d.hlQuality;
  c.hlCardSize = d.hlCardSize;
  if (auto st = settings::loadFile(path, c, configFields()); !st) return st.error();
  bool kept = false;
  if (auto k = unprotectString(cipher, c.streamKey); k) {
    c.streamKey = *k;
  } else {
    log.warn("Clé Twitch illisible (chiffrée sur une autre machine ?) : à re-saisir.");
    c.keptStreamKey = std::move(c.streamKey);
    c.streamKey.clear();
    kept = true;
  }
  if (auto t = unprotectString(cipher, c.oauthRefreshToken); t) {
    c.oauthRefreshToken = *t;
  } else {
    c.keptRefreshToken = std::move(c.oauthRefreshToken);
    c.oauthRefreshToken.clear();
    kept = true;
  }
  if (kept)
    log.warn(
        "Secrets illisibles conservés tels quels dans config.json : ils redeviendront lisibles si "
        "la clé de chiffrement d'origine revient.");
  normalizeConfig(c);
  return c;
}

Status keepUnreadableSecrets(const Config& c, const std::filesystem::path& file) {
  if (c.keptStreamKey.empty() && c.keptRefreshToken.empty()) return okStatus();
  nlohmann::json list = nlohmann::json::array();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    // Earlier entries are never dropped: a file that cannot be read stops here.
    auto text = readFile(file);
    if (!text) return text.error();
    list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) return errorf("{} illisible", file.filename().string());
  }
  nlohmann::json entry = nlohmann::json::object();
  if (!c.keptStreamKey.empty()) entry["streamKey"] = c.keptStreamKey;
  if (!c.keptRefreshToken.empty()) entry["oauthRefreshToken"] = c.keptRefreshToken;
  list.push_back(std::move(entry));
  return writeFileAtomic(file, list.dump(2) + "\n", 0600);
}

Status saveConfig(const Config& c, const std::filesystem::path& path, SecretCipher& cipher,
                  const Config* before) {
  if (!c.savesRefused.empty()) return Error(c.savesRefused);
  Config out = c;
  struct Field {
    std::string* value;
    const std::string& kept;
    const std::string* previous;
    const char* name;
  };
  std::optional<nlohmann::json> stored;
  for (Field f :
       {Field{&out.streamKey, c.keptStreamKey, before ? &before->streamKey : nullptr, "streamKey"},
        Field{&out.oauthRefreshToken, c.keptRefreshToken,
              before ? &before->oauthRefreshToken : nullptr, "oauthRefreshToken"}}) {
    if (f.value->empty()) {
      *f.value = f.kept;  // undecipherable here, kept for a key that may come back
      continue;
    }
    auto p = protectString(cipher, *f.value);
    if (p) {
      *f.value = std::move(*p);
      continue;
    }
    if (!f.previous || *f.previous != *f.value)
      return p.error().wrap(std::string("protection de ") + f.name);
    // Unchanged since it was stored: the file keeps the form it has.
    if (!stored) {
      auto text = readFile(path);
      auto j = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
      stored = j.is_object() ? std::move(j) : nlohmann::json::object();
    }
    auto it = stored->find(f.name);
    *f.value = it != stored->end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  // The ingest key is kept in the clear: the file is the user's alone.
  return settings::saveFile(path, out, configFields(), settings::EmptyList::Array, 0600);
}

}  // namespace brivo
