#pragma once
// What the two rank cards (Faceit, Valorant) share: their dependencies, the
// bookkeeping of the page polls that decides when they refresh, and small
// helpers for their routes.
//
// Refresh rules, the same for both cards: the minute loop calls the companion
// service only while a page has polled the card's state in the last 90 s; a
// poll while the card still lacks data starts a refresh, at most one per 10 s;
// the refresh route forces one whatever the polls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"
#include "common/task_group.h"
#include "companion/botremote.h"
#include "platform/http_client.h"
#include "web/message.h"

namespace brivo::rank {

inline constexpr std::chrono::seconds kRefreshEvery{60};
inline constexpr std::chrono::seconds kWatchedFor{90};
inline constexpr std::chrono::seconds kPollSyncGap{10};
// An error text from a service, shown on a card or logged, is cut to this
// many bytes (on a character boundary).
inline constexpr size_t kMaxErrorText = 160;

struct CardDeps {
  std::filesystem::path dataDir;  // faceit.json, valorant.json, page overrides
  CompanionService& companion;
  const http::Client& http;
  Clock& clock;
  Logger& log;
  TaskGroup& tasks;
};

// Poll bookkeeping of one card. Thread-safe (atomics only).
class PollWatch {
 public:
  explicit PollWatch(Clock& clock) : clock_(clock) {}
  // A page polled now. `wanted`: the card still waits for its data. True
  // when the caller should start a refresh (none started by a poll in the
  // last 10 s).
  bool seen(bool wanted);
  // A page polled in the last 90 s.
  bool watched() const;

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  std::int64_t nowNs() const;

  Clock& clock_;
  std::atomic<std::int64_t> lastSeen_{kNever};
  std::atomic<std::int64_t> syncAt_{kNever};
};

// `s` trimmed and cut to at most `max` bytes without splitting a UTF-8
// character.
std::string shortText(std::string_view s, size_t max = kMaxErrorText);
// Percent-encoding of one path segment (unreserved characters kept).
std::string pathEscape(std::string_view s);
// The value when it is an https:// address, else "".
std::string httpsOnly(const std::string& url);

// One JSON object (invalid UTF-8 replaced), never cached.
void answerJson(web::Response& res, const nlohmann::ordered_json& j);
// A card page: `name` from the data folder when it can be read, else the
// embedded one.
void servePage(web::Response& res, const std::filesystem::path& dataDir, const std::string& name);

}  // namespace brivo::rank
