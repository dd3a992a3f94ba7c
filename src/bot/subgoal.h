#pragma once
// The subscriber goal: the channel's subscriber count against a target,
// shown by the /subgoal browser source. Helix gives the true count once a
// minute (the broadcaster's own subscription left out); subs and gifts seen
// in chat move it in between.
//
// Threads: onEvent runs on the chat read task, sync on the minute task and
// on the task started when the goal is switched on, the rest on request
// tasks. `mu_` guards every field and is held across no network call; it is
// taken after the bot engine's lock, never before.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "common/settings.h"
#include "twitch/irc.h"
#include "web/routes.h"

namespace brivo::bot {

inline constexpr const char* kSubgoalFile = "subgoal.json";

struct SubgoalConfig {
  bool enabled = false;
  int goal = 100;
  std::string label = "SUB GOAL";
  std::string color = "#9146FF";
  std::string textColor = "#FFFFFF";
  std::string font;  // empty: the page's default font
  std::string style = "bar";
  int sizePct = 100;
  bool frame = true;
  int widthPx = 0;
  int heightPx = 0;

  bool operator==(const SubgoalConfig&) const = default;
};

// subgoal.json's fields in file order, with the corrections of a save
// (not applied at load): goal at least 1, colours and style defaulted,
// sizes within their bounds.
const settings::Fields<SubgoalConfig>& subgoalFields();
nlohmann::ordered_json toJson(const SubgoalConfig& c);
SubgoalConfig correctSubgoalConfig(SubgoalConfig c);

struct SubGoalDeps {
  std::filesystem::path dataDir;  // subgoal.json, an optional subgoal.html
  LoggerPtr log;
  // A Twitch account with its user id is stored.
  std::function<bool()> hasAccount;
  std::function<Result<std::string>()> accessToken;
  // Helix's subscriber total of the channel.
  std::function<Result<std::int64_t>()> fetchTotal;
  // Starts chat when a feature needs it (the bot engine's check).
  std::function<void()> ensureChat;
  // Runs a reading in the background; empty: at once.
  std::function<void(std::function<void()>)> runAsync;
};

class SubGoal {
 public:
  explicit SubGoal(SubGoalDeps deps);

  // Defaults, then subgoal.json over them when it reads as an object.
  void load();
  SubgoalConfig config() const;
  bool enabled() const;
  // Corrects and writes subgoal.json, then makes the settings current; a
  // failed write changes nothing and is returned. Switching the goal on
  // starts a reading at once.
  Status setConfig(SubgoalConfig c);
  // The settings, count, synced, authErr and the version.
  nlohmann::json state() const;
  // Subs and gifts from chat, once a reading has succeeded.
  void onEvent(const twitch::ChatEvent& e);
  // One reading from Helix (nothing when off or no account is stored).
  void sync();

 private:
  // Stores a reading's outcome unless a later reading already did.
  bool newestLocked(std::uint64_t reading);

  SubGoalDeps d_;
  mutable std::mutex mu_;  // guards the fields below
  SubgoalConfig cfg_;
  std::int64_t count_ = 0;
  bool synced_ = false;
  bool authErr_ = false;
  std::string lastErr_;
  std::uint64_t readingsStarted_ = 0;
  std::uint64_t readingStored_ = 0;  // number of the newest reading stored
};

// /subgoal (page), /subgoal/state, /subgoal/config (GET, POST).
void registerSubgoalRoutes(web::Routes& routes, SubGoal& goal, std::filesystem::path dataDir);

}  // namespace brivo::bot
