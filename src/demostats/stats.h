#pragma once
// The demo statistics of the run, by map: read in background tasks from the
// game's demo files, cached for the run, read by the HUD's payload.
//
// Two searches fill the cache. The refresh at map end takes the newest demo
// of the map that is newer than the one already read; the load of the last
// demo takes the newest demo of the map that holds at least one round. Both
// pass over files modified in the last 6 seconds (the game may still be
// writing them), run one at a time per map, and never hold the lock across
// file access or parsing. A load that found nothing is not repeated for a
// minute unless the candidate demos changed (checked at most every 5
// seconds); map names and failed demos are remembered by path and
// modification time, so a file is not read twice for nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"
#include "demo/history.h"
#include "demostats/folders.h"

namespace brivo::demostats {

using HistoryPtr = std::shared_ptr<const demo::DemoHistory>;
using JsonPtr = std::shared_ptr<const nlohmann::json>;

// The JSON members of a history as the pages read them.
nlohmann::json statsJson(const demo::DemoHistory& h);
nlohmann::json killsJson(const demo::DemoHistory& h);

struct DemoStatsDeps {
  // The folders to search, asked at each search (on a task).
  std::function<std::vector<std::filesystem::path>()> dirs;
  TaskGroup* tasks = nullptr;
  Clock* clock = nullptr;  // now() for the retry delays, wallNow() against file times
  LoggerPtr log;
  std::function<void()> broadcast;  // after a refresh stored new figures
  // The readers; the real ones (whole parse, header only) when empty.
  std::function<Result<demo::DemoHistory>(const std::filesystem::path&)> parse;
  std::function<std::string(const std::filesystem::path&)> mapName;
};

inline constexpr std::chrono::seconds kFreshDemo{6};     // possibly still written
inline constexpr std::chrono::seconds kMissRetry{60};    // a load that found nothing
inline constexpr std::chrono::seconds kMissProbe{5};     // looking for new files meanwhile
inline constexpr std::chrono::seconds kRefreshAgain{2};  // a refresh that found nothing new

class DemoStats {
 public:
  explicit DemoStats(DemoStatsDeps deps);
  ~DemoStats();
  DemoStats(const DemoStats&) = delete;
  DemoStats& operator=(const DemoStats&) = delete;

  // Starts, when none runs for the map, a background refresh from the
  // newest demo of the map. Called while the map is over.
  void refresh(std::string_view mapName);
  // The cached history of the map when it holds rounds; otherwise starts,
  // when none runs, a background load of the map's last demo and returns
  // nothing.
  HistoryPtr historyFor(std::string_view mapName);
  // What is cached for the map, whatever its origin; null when nothing.
  HistoryPtr cached(std::string_view mapName) const;
  JsonPtr statsCached(std::string_view mapName) const;
  JsonPtr killsCached(std::string_view mapName) const;

  // The payload's members for a game state: asks for a refresh while the
  // map is over and for the last demo while players are shown without
  // kills; null when nothing is known for the map.
  nlohmann::json payloadStats(const nlohmann::json& state);
  nlohmann::json payloadKills(const nlohmann::json& state);

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace brivo::demostats
