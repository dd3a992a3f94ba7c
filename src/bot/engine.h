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
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bot/alerts.h"
#include "bot/bot_config.h"
#include "common/log.h"
#include "common/result.h"
#include "twitch/irc.h"
#include "twitch/oauth.h"

namespace brivo::bot {

// The name an anonymous gift is shown under.
inline constexpr const char* kAnonymousName = "Anonyme";
// Present while bot.json holds settings the companion service has not had.
inline constexpr const char* kBotUnsentFileName = "bot.unsent";

// At most this many follow alerts come from one poll.
inline constexpr int kFollowAlertsPerRound = 5;
// A chat poll has at most this many options, and its opening announcement
// must fit one chat message (Twitch takes 500 characters).
inline constexpr size_t kPollMaxOptions = 10;
inline constexpr size_t kChatMessageMax = 500;

// Characters (UTF-8 code points) of a text.
size_t charCount(std::string_view s);

// A chat poll's vote: the option number (from 1) a chat text stands for when
// it is a decimal integer between 1 and `options`, white space around it
// allowed; 0 otherwise.
int pollChoice(std::string_view text, size_t options);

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
  // BrivoBot says a text in chat; an error when it was not delivered.
  std::function<Status(const std::string&)> say;
  // Runs the chat start in the background (a dial may take up to its time
  // limit); empty: the caller waits for it.
  std::function<void(std::function<void()>)> runAsync;
  // Erases the last seconds of the delay, as the console's dump does (and
  // logs it); nothing: no dump from chat.
  std::function<void(std::optional<int> seconds)> dump;
  // The time the chat dump's cooldown is measured on; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // This run's identity, sent with the alerts: ids restart at 1 with every
  // run, and an alert box left open across a restart starts over when it
  // sees another run. Empty: a random one.
  std::string runId;
};

// A chat dump is taken at most once in this time, whoever asks: a flood of
// !dump, or two moderators reacting to the same moment, erase once.
inline constexpr std::chrono::seconds kChatDumpCooldown{10};

// "!dump" (no number: the default seconds) or "!dump N" (whole seconds
// from 1), the command word in any case, white space around; nothing for
// any other text.
std::optional<std::optional<int>> parseDumpCommand(std::string_view text);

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
  // The settings with their generation, bumped by each setConfig: a push
  // clears pushPending only when the settings it sent are still current.
  struct Versioned {
    BotConfig config;
    std::uint64_t generation = 0;
  };
  Versioned versionedConfig() const;
  // Normalises, writes bot.json, then makes it current and starts chat when
  // now needed. A failed write changes nothing and is returned.
  Result<BotConfig> setConfig(BotConfig c);

  // Sounds on, visuals on, the !dump command on, or the subscriber goal on.
  bool active() const;
  // Starts chat (through runAsync when given) when active and a Twitch
  // account is signed in; a failure is logged as a warning.
  void ensureChatIfActive();
  // True once chat has been asked for (the hub then keeps it up itself).
  bool chatAsked() const { return chatAsked_.load(); }
  // The settings saved here hold a 24/7 part the companion service has not
  // received yet (it was down): it is sent as soon as it answers, and until
  // then the settings shown are this PC's, not the service's older copy.
  // Kept across a restart by the file bot.unsent beside bot.json (load()
  // reads it).
  bool pushPending() const { return pushPending_.load(); }
  void setPushPending(bool v);
  // Clears pushPending if no setConfig happened since `generation` was read;
  // otherwise the newer settings still wait and false is returned.
  bool clearPushPendingIf(std::uint64_t generation);

  // Chat subscribers.
  void onMessage(const twitch::ChatMsg& m);
  void onEvent(const twitch::ChatEvent& e);

  // Queues the alert for an event; false when it would be silent and empty.
  bool pushAlert(const std::string& kind, const std::string& user, int count,
                 const AlertDetails& details = {});
  // Queued alerts with an id above `id`, oldest first.
  std::vector<AlertEvent> alertsSince(std::int64_t id) const;
  // The identity of this run (never empty).
  const std::string& runId() const { return runId_; }

  // Whether the settings ask for follow alerts at all.
  bool followWanted() const;
  // One poll: when follow alerts are wanted and an account is signed in,
  // asks `fetch` for the newest followers (newest first) and alerts those
  // who followed after the newest follow already seen, at most five. The
  // first successful poll only records the newest follow time Twitch
  // reports, so followers from before never alert. An error skips the
  // round. Returns the number of alerts pushed.
  int followRound(const FollowersFn& fetch);

  // Chat poll. Start: a question and 2 to 10 options whose announcement
  // fits a chat message, and chat running; replaces the previous poll (an
  // open one without a result) and announces it. Votes come through
  // onMessage. Stop closes an open poll and announces its result (nothing
  // when none is open). Announcements run through runAsync; a failed one is
  // kept for the status.
  Status pollStart(const std::string& question, const std::vector<std::string>& options,
                   bool subDouble);
  void pollStop();

  // chatConnected, active, poll (open, question, options, counts, total,
  // announceError).
  nlohmann::json status() const;

 private:
  bool activeLocked() const;
  void syncUnsentMarker();
  bool pushLocked(const std::string& kind, const std::string& user, int count,
                  const AlertDetails& details = {});
  void pollVoteLocked(const twitch::ChatMsg& m);
  // The seconds of a !dump to carry out now (the caller releases mu_ first);
  // nothing when the line is not one, is not a moderator's or comes within
  // the cooldown.
  std::optional<std::optional<int>> chatDumpLocked(const twitch::ChatMsg& m);
  std::vector<int> pollCountsLocked() const;
  // Says `text` in a task of its own; a failure is noted for the poll status.
  void pollAnnounce(std::string text);

  struct Poll {
    bool open = false;
    std::string question;
    std::vector<std::string> options;
    bool subDouble = false;
    std::unordered_map<std::string, int> votes;    // user id -> option index
    std::unordered_map<std::string, int> weights;  // user id -> 1 or 2
  };

  BotDeps d_;
  std::filesystem::path file_;
  std::string runId_;
  std::atomic<bool> chatAsked_{false};
  std::atomic<bool> pushPending_{false};
  mutable std::mutex mu_;  // guards the fields below
  BotConfig cfg_;
  std::uint64_t generation_ = 0;
  bool followPrimed_ = false;  // a poll has recorded the newest follow time
  std::chrono::system_clock::time_point lastFollow_{};
  std::deque<AlertEvent> alerts_;
  std::int64_t nextAlertID_ = 0;
  Poll poll_;  // the running or last poll
  std::optional<std::chrono::steady_clock::time_point> lastChatDump_;
  bool cooldownLogged_ = false;  // a !dump refused since the last one taken was logged
  // The last failed poll announcement (shared with the announcing tasks,
  // which may outlive a request).
  struct Note {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Note> pollAnnounceError_ = std::make_shared<Note>();
};

}  // namespace brivo::bot
