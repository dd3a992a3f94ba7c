#pragma once
// The self-update as the application wires it: POST /update on the control
// server runs the update and, once the installer has started, asks the
// application to stop (in order, pending saves written) 1.5 s later so that
// the request still gets its answer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/log.h"
#include "common/task_group.h"
#include "companion/botremote.h"
#include "platform/http_client.h"
#include "platform/installer.h"
#include "update/updater.h"
#include "update/version_check.h"
#include "web/routes.h"

namespace brivo::update {

inline constexpr auto kExitDelay = std::chrono::milliseconds(1500);

struct UpdateDeps {
  UpdaterOptions options;  // folder, base and key filled in by defaultOptions()
  std::unique_ptr<platform::InstallerLauncher> launcher;
  const http::Client* http = nullptr;
  TaskGroup* tasks = nullptr;
  LoggerPtr log;
  std::function<void()> quit;  // the application's orderly stop
  // Asks the companion service for the latest version (its answer body:
  // {"latest": "1.9.1"}); empty: no newer version is ever known.
  std::function<Result<std::string>()> fetchLatest;
  Clock* clock = nullptr;  // for the version check's rhythm; null: the system clock
};

// The latest version as the companion service tells it: POST /api/version,
// answered {"latest": "1.9.1"}.
std::function<Result<std::string>()> latestFromService(const companion::BotRemote& remote);

// The program's options: the release key, BRIVO_UPDATE_BASE or the service,
// downloads in <dataDir>/updates.
UpdaterOptions defaultOptions(const std::filesystem::path& dataDir);

class UpdateService {
 public:
  explicit UpdateService(UpdateDeps deps);
  // POST /update: 204 once the installer has started, else 500 and the
  // reason. GET /update/check: whether a newer version is known.
  void registerRoutes(web::Routes& routes);

 private:
  UpdateDeps d_;
  SystemClock systemClock_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<VersionCheck> versions_;
};

}  // namespace brivo::update
