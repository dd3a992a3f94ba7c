#pragma once
// Starting the HUD: pages extracted, game configuration installed, hud.json
// restored with its save task, and the HUD server listening on 127.0.0.1.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "hud/hud.h"
#include "hud/server.h"
#include "hud/token.h"
#include "platform/platform.h"

namespace brivo::hud {

struct HudDeps {
  std::filesystem::path dataDir =
      ".";          // hud.json, gsi_token.json, hud-gsi.cfg; pages in dataDir/hud
  int port = 3000;  // hudPort()
  LoggerPtr log;
  platform::Opener* opener = nullptr;
  std::vector<std::filesystem::path> steamRoots;    // platform::steamRoots()
  std::vector<std::filesystem::path> cfgFallbacks;  // platform::cs2CfgFallbacks()
  RandomBytes random;                               // systemRandom() when empty
  HudHooks hooks;
  // Routes of other features (team media, OBS, replay), added to the HUD
  // server's table before it listens.
  std::function<void(web::Routes&, Hud&)> addRoutes;
  std::chrono::milliseconds saveEvery{2000};
  HudServerOptions server;  // hudDir is filled in; limits can be changed
};

// The running HUD. Destroying it stops the server and the save task (after
// a last save).
class HudService {
 public:
  ~HudService();
  Hud& hud() { return *hud_; }
  web::Server& server() { return *server_; }
  // False when the server could not listen (logged as "Serveur HUD arrêté").
  bool listening() const { return listening_; }
  int port() const { return server_->port(); }
  void stop();

 private:
  friend std::unique_ptr<HudService> startHud(HudDeps deps);
  HudService() = default;
  void saveLoop();

  HudDeps deps_;
  std::unique_ptr<Hud> hud_;
  std::unique_ptr<web::Server> server_;
  bool listening_ = false;
  std::thread saveThread_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
};

// Runs the start steps and returns once the server listens (or failed to).
// Returns nullptr only when no token could be drawn.
std::unique_ptr<HudService> startHud(HudDeps deps);

}  // namespace brivo::hud
