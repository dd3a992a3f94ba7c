#include "common/config.h"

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

void normalizeConfig(Config& c) {
  // Only these fields are filled in; the values are the defaults' own.
  static const Config d = defaultConfig();
  auto fill = [](auto& field, const auto& def) {
    if (field == std::decay_t<decltype(field)>{}) field = def;
  };
  // An empty address means the default one (a hand-written file may leave
  // them out): never an address without a port.
  fill(c.listenAddr, d.listenAddr);
  fill(c.twitchAddr, d.twitchAddr);
  fill(c.twitchApp, d.twitchApp);
  fill(c.transitionUp, d.transitionUp);
  fill(c.transitionDown, d.transitionDown);
  fill(c.progressivePercent, d.progressivePercent);
  fill(c.replayWindowSec, d.replayWindowSec);
  fill(c.overlayLabel, d.overlayLabel);
  fill(c.overlayTextColor, d.overlayTextColor);
  fill(c.overlayBgColor, d.overlayBgColor);
  fill(c.overlayAccentColor, d.overlayAccentColor);
  fill(c.overlayOpacity, d.overlayOpacity);
  fill(c.overlaySize, d.overlaySize);
  if (!isKnownGame(c.game)) c.game = d.game;
}

// clang-format off
#define BRIVO_CONFIG_FIELDS(X)                                                           \
  X(listenAddr) X(twitchAddr) X(twitchApp) X(streamKey) X(fillerFile) X(fillerWidth)     \
  X(fillerHeight) X(fillerFps) X(transitionUp) X(transitionDown) X(progressivePercent)   \
  X(replayWindowSec) X(overlayLabel) X(overlayTextColor) X(overlayBgColor)               \
  X(overlayAccentColor) X(overlayOpacity) X(overlaySize) X(oauthRefreshToken)            \
  X(twitchUserId) X(twitchLogin) X(game) X(highlights) X(highlightsMineOnly)             \
  X(hlCounterColor) X(hlCounterX) X(hlCounterY) X(hlCardColor) X(hlResolution)           \
  X(hlQuality) X(hlCardSize)
// clang-format on

nlohmann::ordered_json configToJson(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
#define X(f) j[#f] = c.f;
  BRIVO_CONFIG_FIELDS(X)
#undef X
  return j;
}

void configFromJson(const nlohmann::json& j, Config& c) {
#define X(f) jsonGet(j, #f, c.f);
  BRIVO_CONFIG_FIELDS(X)
#undef X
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
  auto raw = readFile(path);
  if (!raw) return raw.error();
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return Error("JSON invalide");
  if (!j.is_object()) return Error("un objet JSON est attendu");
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
  configFromJson(j, c);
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

Status saveConfig(const Config& c, const std::filesystem::path& path, SecretCipher& cipher) {
  Config out = c;
  struct Field {
    std::string* value;
    const std::string& kept;
    const char* name;
  };
  for (Field f : {Field{&out.streamKey, c.keptStreamKey, "streamKey"},
                  Field{&out.oauthRefreshToken, c.keptRefreshToken, "oauthRefreshToken"}}) {
    if (f.value->empty()) {
      *f.value = f.kept;  // undecipherable here, kept for a key that may come back
      continue;
    }
    auto p = protectString(cipher, *f.value);
    if (!p) return p.error().wrap(std::string("protection de ") + f.name);
    *f.value = std::move(*p);
  }
  return writeFileAtomic(path, configToJson(out).dump(2) + "\n", 0644);
}

}  // namespace brivo
