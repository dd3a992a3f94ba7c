#pragma once
// The bot engine: owns the bot settings and bot.json, turns chat bits,
// channel events and new followers into alerts, keeps the alert queue, and
// makes sure the chat connection runs while a local feature needs it.
//
// Threads: chat handlers run on the chat read task, the follow round on its
// poller task, the rest on control-server request tasks. `mu_` guards every
// field; it is taken before the chat hub's lock (chatConnected, startChat
// is called after releasing it) and held across no network call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/alerts.h"
#include "bot/bot_config.h"
#include "common/log.h"
#include "common/result.h"
#include "twitch/irc.h"
#include "twitch/oauth.h"

namespace brivo::bot {

// At most this many follow alerts come from one poll.
inline constexpr int kFollowAlertsPerRound = 5;

struct BotDeps {
  std::filesystem::path dataDir;  // bot.json
  LoggerPtr log;
  // The chat hub: start (connects unless connected) and its state.
  std::function<Status()> startChat;
  std::function<bool()> chatConnected;
  // A Twitch account is signed in (refresh token stored).
  std::function<bool()> hasAccount;
  // The subscriber goal wants chat too (empty: no subscriber goal).
  std::function<bool()> subgoalEnabled;
  // Runs the chat start in the background (a dial may take up to its time
  // limit); empty: the caller waits for it.
  std::function<void(std::function<void()>)> runAsync;
};

// An RFC 3339 date-time ("2024-05-01T12:34:56.789Z", "...+02:00") as a
// point in time; nothing when malformed.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s);

class BotEngine {
 public:
  using FollowersFn = std::function<Result<std::vector<twitch::Follower>>()>;

  explicit BotEngine(BotDeps deps);

  // Reads bot.json (defaults when missing or invalid).
  void load();
  BotConfig config() const;
  // Normalises, writes bot.json, then makes it current and starts chat when
  // now needed. A failed write changes nothing and is returned.
  Result<BotConfig> setConfig(BotConfig c);

  // Sounds on, visuals on, or the subscriber goal on.
  bool active() const;
  // Starts chat (through runAsync when given) when active and a Twitch
  // account is signed in; a failure is logged as a warning.
  void ensureChatIfActive();
  // True once chat has been asked for (the hub then keeps it up itself).
  bool chatAsked() const { return chatAsked_.load(); }

  // Chat subscribers.
  void onMessage(const twitch::ChatMsg& m);
  void onEvent(const twitch::ChatEvent& e);

  // Queues the alert for an event; false when it would be silent and empty.
  bool pushAlert(const std::string& kind, const std::string& user, int count);
  // Queued alerts with an id above `id`, oldest first.
  std::vector<AlertEvent> alertsSince(std::int64_t id) const;

  // Whether the settings ask for follow alerts at all.
  bool followWanted() const;
  // One poll: when follow alerts are wanted and an account is signed in,
  // asks `fetch` for the newest followers (newest first) and alerts those
  // who followed after the newest follow already seen, at most five. The
  // first successful poll only records the newest follow time Twitch
  // reports, so followers from before never alert. An error skips the
  // round. Returns the number of alerts pushed.
  int followRound(const FollowersFn& fetch);

  // chatConnected, active, poll (no poll runs in this engine yet: closed).
  nlohmann::json status() const;

 private:
  bool activeLocked() const;
  bool pushLocked(const std::string& kind, const std::string& user, int count);

  BotDeps d_;
  std::filesystem::path file_;
  std::atomic<bool> chatAsked_{false};
  mutable std::mutex mu_;  // guards the fields below
  BotConfig cfg_;
  bool followPrimed_ = false;  // a poll has recorded the newest follow time
  std::chrono::system_clock::time_point lastFollow_{};
  std::deque<AlertEvent> alerts_;
  std::int64_t nextAlertID_ = 0;
};

}  // namespace brivo::bot
