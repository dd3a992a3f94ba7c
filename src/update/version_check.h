#pragma once
// Whether a newer Brivo exists, as the companion service says: the control
// panel asks GET /update/check and offers its update button only when the
// answer says so. The service is asked in the background, at most once per
// kCheckEvery (kRetryEvery after a failure); the route never waits for it.
//
// Threads: any; the cached answer has its own lock, never held across the
// request.
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"
#include "web/routes.h"

namespace brivo::update {

inline constexpr auto kCheckEvery = std::chrono::hours(6);
inline constexpr auto kRetryEvery = std::chrono::minutes(10);

// Compares dotted version texts ("1.10.0" > "1.9.2"); a missing part counts
// as 0. Nothing when either is not made of numbers and dots.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

// Reads the service's answer {"latest": "1.9.1"}.
Result<std::string> latestFromAnswer(const std::string& body);

struct VersionCheckDeps {
  std::string current;  // this program's version
  // Asks the service for the latest version (its answer body).
  std::function<Result<std::string>()> fetch;
  // True where /update starts an installer (false: the user updates by hand).
  bool selfUpdate = false;
  Clock* clock = nullptr;
  TaskGroup* tasks = nullptr;
  LoggerPtr log;
};

class VersionCheck {
 public:
  explicit VersionCheck(VersionCheckDeps deps);

  // {"current", "latest" ("" until known), "available", "selfUpdate"};
  // starts a check in the background when the last one is old enough.
  nlohmann::json state();
  // GET /update/check.
  void registerRoutes(web::Routes& routes);

 private:
  void check();

  VersionCheckDeps d_;
  std::mutex mu_;  // guards the four members below
  std::string latest_;
  bool running_ = false;
  bool asked_ = false;
  Clock::TimePoint nextAt_{};
};

}  // namespace brivo::update
