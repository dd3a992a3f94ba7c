#pragma once
// The bot settings kept in bot.json: the 24/7 part the companion service
// carries out (commands, timed messages, moderation, chat thanks, whispers,
// !clip) and the local part (alert sounds and cards).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/settings.h"
#include "companion/botremote.h"

namespace brivo::bot {

using companion::BotCommand;
using companion::BotTimer;

// A sound chosen by a number of gifted subs or bits.
struct SoundTier {
  int min = 0;
  std::string file;
  int volume = 0;  // JSON key "volume"
  bool operator==(const SoundTier&) const = default;
};

// The 24/7 part is the companion service's record itself; the fields below
// are carried out here. Zero values here; defaultBotConfig() gives the
// settings of a new install.
struct BotConfig : companion::ServerBotConfig {
  int timerGapMinutes = 0;
  int timerGapLines = 0;
  bool soundsEnabled = false;
  int soundVolume = 0;
  std::string subSound;
  int subSoundVol = 0;
  std::string followSound;
  int followSoundVol = 0;
  std::string raidSound;
  int raidSoundVol = 0;
  std::vector<SoundTier> giftTiers;
  std::vector<SoundTier> bitsTiers;
  bool visualsEnabled = false;
  std::string visualStyle;
  std::string visualColor;
  int visualDuration = 0;
  std::string visualSubText;
  std::string visualFollowText;
  std::string visualRaidText;
  std::string visualGiftText;
  std::string visualBitsText;
  std::string visualSubImage;
  std::string visualFollowImage;
  std::string visualRaidImage;
  std::string visualGiftImage;
  std::string visualBitsImage;
  std::string visualSubMode;
  std::string visualFollowMode;
  std::string visualRaidMode;
  std::string visualGiftMode;
  std::string visualBitsMode;
  // The chat command !dump (moderators and the broadcaster) erases the last
  // seconds of the delay; local only.
  bool dumpCommand = false;
  bool operator==(const BotConfig&) const = default;
};

const settings::Fields<SoundTier>& settingsFields(const SoundTier*);
// bot.json's fields: the service's own list with the two timer gaps after
// the timers, then the local alert fields. Its corrections are the volumes
// of normalizeVolumes.
const settings::Fields<BotConfig>& botFields();

// The 24/7 part, as the service takes it, and the service's values put back
// over the full settings (every other field untouched).
companion::ServerBotConfig toServerPart(const BotConfig& c);
void applyServerPart(BotConfig& c, const companion::ServerBotConfig& sub);

inline constexpr const char* kBotFileName = "bot.json";

BotConfig defaultBotConfig();

// Per-sound and per-tier volumes outside 1..100 become 100. The master
// volume is left as it is.
void normalizeVolumes(BotConfig& c);

// Members of `j` (an object) replace those of `c`; absent or null members
// keep their value (a null list reads as empty). A member of the wrong type:
// with `strict`, an error naming it and `c` unchanged; otherwise that member
// is skipped and the others still apply.
Status decodeBotConfig(const nlohmann::json& j, BotConfig& c, bool strict);

// Every key in file order; an empty list is written as null.
nlohmann::ordered_json botConfigToJson(const BotConfig& c);

// Defaults, then the file's members over them, then normalizeVolumes. A
// missing, unreadable or invalid file gives the defaults.
BotConfig loadBotConfig(const std::filesystem::path& file);
// Writes the file (two-space indent, mode 0644) through a temporary file.
Status saveBotConfig(const std::filesystem::path& file, const BotConfig& c);

}  // namespace brivo::bot
