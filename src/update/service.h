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
#include "platform/http_client.h"
#include "platform/installer.h"
#include "update/updater.h"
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
};

// The program's options: the release key, BRIVO_UPDATE_BASE or the service,
// downloads in <dataDir>/updates.
UpdaterOptions defaultOptions(const std::filesystem::path& dataDir);

class UpdateService {
 public:
  explicit UpdateService(UpdateDeps deps);
  // POST /update: 204 once the installer has started, else 500 and the
  // reason.
  void registerRoutes(web::Routes& routes);

 private:
  UpdateDeps d_;
  std::unique_ptr<Updater> updater_;
};

}  // namespace brivo::update
