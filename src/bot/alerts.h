#pragma once
// Alerts: what the alert box plays for one audience event (a sound, a card
// with a text or an image), built from the bot settings.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bot/bot_config.h"

namespace brivo::bot {

// The queue keeps the newest alerts only.
inline constexpr size_t kAlertQueueMax = 50;
// Seconds a card may stay up at most (the settings may say more).
inline constexpr int kMaxVisualDuration = 60;

struct AlertEvent {
  std::int64_t id = 0;
  std::string kind;  // "sub", "gift", "raid", "follow", "bits" (a test may carry any)
  std::string user;
  int count = 0;
  std::string sound;  // file name in the sounds folder; "" for none
  int volume = 0;     // percent, master volume applied
  std::string text;   // card text, placeholders filled; "" for none
  std::string image;  // file name in the alert images folder; "" for none
  std::string mode;   // "" (banner) or "image"
  std::string style;
  std::string color;
  int dur = 0;  // seconds
  // Subs and gifts: the plan Twitch names ("Prime", "1000", "2000", "3000"
  // or ""); resubs: the months and the viewer's message.
  std::string plan;
  int months = 0;
  std::string message;
  bool operator==(const AlertEvent&) const = default;
};

void to_json(nlohmann::json& j, const AlertEvent& a);

struct TierPick {
  std::string file;  // "" when no tier matches
  int volume = 100;
};

// The tier with the greatest `min` not above `count` among those with a
// file (the first of equal ones); a negative `min` never matches.
TierPick bestTier(const std::vector<SoundTier>& tiers, int count);

// What an event says beyond its kind, name and count.
struct AlertDetails {
  std::string plan;
  int months = 0;
  std::string message;
};

// The alert for an event under the settings `c`, with id 0; nothing when it
// would have no sound, no text and no image. Templates take {user},
// {count}, {viewers} and {months}.
std::optional<AlertEvent> buildAlert(const BotConfig& c, const std::string& kind,
                                     const std::string& user, int count,
                                     const AlertDetails& details = {});

}  // namespace brivo::bot
