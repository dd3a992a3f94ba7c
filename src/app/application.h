#pragma once
// The running application: builds the services in order, starts the
// features, serves until a quit request (SIGINT, SIGTERM or quit()) and then
// stops everything in reverse order: the RTMP server (every relay ends),
// both local servers, the features (their pending saves are written), the
// chat hub, and last the task group, whose tasks are asked to stop and
// joined.
//
// Threads: run() on the main thread; quit() from any thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "app/shell.h"
#include "common/config.h"
#include "common/log.h"
#include "feature/feature.h"
#include "platform/platform.h"

namespace brivo::app {

struct AppOptions {
  std::filesystem::path dataDir;  // absolute; every file of the program is below it
  LoggerPtr log;
  Config config;  // as loaded (and re-saved) at start
  // 0: any free port (tests); the bound ports are logged at start and,
  // when portsFile is set, written there as {"control", "hud", "rtmp"} once
  // every server accepts connections.
  int controlPort = 7265;
  int hudPort = 3000;
  std::filesystem::path portsFile;
  // The features to start, in order (makeFeatures() in the program).
  std::vector<FeaturePtr> features;
};

class Application {
 public:
  Application(AppOptions opts, platform::Platform& plat, MessageBoxes& boxes);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts, serves until quit, stops; the process's exit code (0 after a
  // quit, 0 when another instance took over). Fatal start-up problems end
  // the process through the message boxes.
  int run();
  // Asks run() to stop and return. Any thread; idempotent.
  void quit();

 private:
  struct Services;
  void startAll();
  void stopAll();
  void reportPorts(int control, int hud, int rtmp);
  platform::TrayMenu trayMenu();

  AppOptions opts_;
  platform::Platform& plat_;
  MessageBoxes& boxes_;
  std::unique_ptr<Services> s_;
  std::mutex quitMu_;  // guards quitRequested_, quitFn_
  bool quitRequested_ = false;
  std::function<void()> quitFn_;
};

// The features of this program, in start order (features.cpp).
std::vector<FeaturePtr> makeFeatures();

}  // namespace brivo::app
