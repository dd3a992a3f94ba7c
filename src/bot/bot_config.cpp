#include "bot/bot_config.h"

#include <limits>

#include "common/files.h"
#include "common/json_number.h"

namespace brivo::bot {
using nlohmann::json;

namespace {

// clang-format off
#define BRIVO_BOT_FIELDS(X)                                                                   \
  X(commandsEnabled) X(commands) X(timersEnabled) X(timers) X(timerGapMinutes)                \
  X(timerGapLines) X(modEnabled) X(blockLinks) X(bannedWords) X(timeoutSec) X(exemptSubs)     \
  X(exemptVips) X(alertsEnabled) X(followAlerts) X(subTemplate) X(resubTemplate)              \
  X(giftTemplate) X(raidTemplate) X(followTemplate) X(whisperEnabled) X(whisperSubMsg)        \
  X(whisperGiftMsg) X(clipEnabled) X(clipAccess) X(clipAllowSpam) X(soundsEnabled)            \
  X(soundVolume) X(subSound) X(subSoundVol) X(followSound) X(followSoundVol) X(raidSound)     \
  X(raidSoundVol) X(giftTiers) X(bitsTiers) X(visualsEnabled) X(visualStyle) X(visualColor)   \
  X(visualDuration) X(visualSubText) X(visualFollowText) X(visualRaidText) X(visualGiftText)  \
  X(visualBitsText) X(visualSubImage) X(visualFollowImage) X(visualRaidImage)                 \
  X(visualGiftImage) X(visualBitsImage) X(visualSubMode) X(visualFollowMode)                  \
  X(visualRaidMode) X(visualGiftMode) X(visualBitsMode)
// clang-format on

// One member read into its field; false for a value of the wrong type. Null
// keeps a scalar and empties a list.
bool readField(const json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readField(const json& v, int& out) {
  if (v.is_null()) return true;
  auto n = jsonInteger<int>(v);
  if (n) out = *n;
  return n.has_value();
}

bool readField(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

template <typename T>
bool readField(const json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  try {
    std::vector<T> items;
    for (const auto& e : v) items.push_back(e.template get<T>());
    out = std::move(items);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

template <typename T>
json listValue(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return json(v);
}

template <typename T>
json fieldValue(const T& v) {
  return json(v);
}
template <typename T>
json fieldValue(const std::vector<T>& v) {
  return listValue(v);
}

}  // namespace

BotConfig defaultBotConfig() {
  BotConfig c;
  c.timerGapMinutes = 2;
  c.timerGapLines = 5;
  c.timeoutSec = 600;
  c.exemptVips = true;
  c.subTemplate = "Merci {user} pour le sub !";
  c.resubTemplate = "Merci {user} pour les {months} mois de sub !";
  c.giftTemplate = "Merci {user} pour le sub offert !";
  c.raidTemplate = "Bienvenue aux {viewers} viewers du raid de {user} !";
  c.followTemplate = "Merci pour le follow {user} !";
  c.whisperSubMsg = "Merci pour ton sub {user} ! 💜";
  c.whisperGiftMsg = "Merci pour le(s) {count} sub(s) offert(s) {user} ! 🎁";
  c.soundVolume = 80;
  c.subSoundVol = 100;
  c.followSoundVol = 100;
  c.raidSoundVol = 100;
  c.visualStyle = "slide";
  c.visualColor = "#9146FF";
  c.visualDuration = 5;
  c.visualSubText = "{user} vient de s'abonner !";
  c.visualFollowText = "Merci pour le follow {user} !";
  c.visualRaidText = "{user} débarque avec {count} viewers !";
  c.visualGiftText = "{user} offre {count} sub(s) !";
  c.visualBitsText = "{user} envoie {count} bits !";
  return c;
}

void normalizeVolumes(BotConfig& c) {
  auto fix = [](int& v) {
    if (v < 1 || v > 100) v = 100;
  };
  fix(c.subSoundVol);
  fix(c.followSoundVol);
  fix(c.raidSoundVol);
  for (auto& t : c.giftTiers) fix(t.volume);
  for (auto& t : c.bitsTiers) fix(t.volume);
}

Status decodeBotConfig(const json& j, BotConfig& c, bool strict) {
  if (!j.is_object()) return Error("un objet JSON est attendu");
  BotConfig next = c;
  std::string bad;
#define X(f)                                                            \
  if (auto it = j.find(#f); it != j.end() && !readField(*it, next.f)) { \
    if (bad.empty()) bad = #f;                                          \
  }
  BRIVO_BOT_FIELDS(X)
#undef X
  if (!bad.empty() && strict) return errorf("type inattendu pour \"{}\"", bad);
  c = std::move(next);
  return okStatus();
}

nlohmann::ordered_json botConfigToJson(const BotConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
#define X(f)                             \
  j[#f] = nlohmann::ordered_json::parse( \
      fieldValue(c.f).dump(-1, ' ', false, json::error_handler_t::replace));
  BRIVO_BOT_FIELDS(X)
#undef X
  return j;
}

void to_json(json& j, const BotConfig& c) {
  j = json::object();
#define X(f) j[#f] = json(c.f);
  BRIVO_BOT_FIELDS(X)
#undef X
}

void from_json(const json& j, BotConfig& c) {
  BotConfig next;
  if (auto st = decodeBotConfig(j, next, true); !st)
    throw json::other_error::create(501, st.error().message(), &j);
  c = std::move(next);
}

void to_json(json& j, const SoundTier& t) {
  j = json{{"min", t.min}, {"file", t.file}, {"volume", t.volume}};
}

void from_json(const json& j, SoundTier& t) {
  if (!j.is_object()) throw json::type_error::create(302, "palier : objet attendu", &j);
  SoundTier next;
  auto get = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && !readField(*it, out))
      throw json::type_error::create(302, std::string("palier : type inattendu pour ") + key, &j);
  };
  get("min", next.min);
  get("file", next.file);
  get("volume", next.volume);
  t = std::move(next);
}

BotConfig loadBotConfig(const std::filesystem::path& file) {
  BotConfig c = defaultBotConfig();
  if (auto j = readJsonFile(file); j) (void)decodeBotConfig(*j, c, false);
  normalizeVolumes(c);
  return c;
}

Status saveBotConfig(const std::filesystem::path& file, const BotConfig& c) {
  return writeFileAtomic(
      file, botConfigToJson(c).dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0644);
}

}  // namespace brivo::bot
