#pragma once
// Starting the HUD: pages extracted, game configuration installed, hud.json
// restored, the HUD's routes registered and its save task started. The HUD
// server itself is the application's, built from the same route table once
// every feature has added its routes. The feature is in hud/feature.h.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/task_group.h"
#include "hud/hud.h"
#include "hud/lookup.h"
#include "hud/server.h"
#include "hud/token.h"
#include "platform/platform.h"
#include "web/routes.h"

namespace brivo::hud {

struct HudDeps {
  std::filesystem::path dataDir;  // hud.json, gsi_token.json, hud-gsi.cfg; pages in dataDir/hud
  int port = 3000;                // the HUD server's port, written into the game's config
  LoggerPtr log;
  platform::Opener* opener = nullptr;
  std::vector<std::filesystem::path> steamRoots;    // platform::steamRoots()
  std::vector<std::filesystem::path> cfgFallbacks;  // platform::cs2CfgFallbacks()
  RandomBytes random;                               // systemRandom() when empty
  std::chrono::milliseconds saveEvery{2000};
  // How often the HUD folder's pictures are listed again (a radar picture
  // dropped into maps/ by hand shows without a restart).
  std::chrono::milliseconds picturesEvery{5000};
  HudServerOptions server;  // hudDir is filled in; limits can be changed
};

// Reads the radar calibration of the installed game (readCs2Overviews of
// the csgo folder beside the cfg folder findCs2CfgDir finds: pak01_dir.vpk,
// the map paks and the workshop maps) into the HUD's table and publishes it. Without the game
// nothing changes: the shipped figures stay. Disk work: run it on a task.
void readGameRadar(Hud& hud, const std::vector<std::filesystem::path>& steamRoots,
                   const std::vector<std::filesystem::path>& cfgFallbacks, Logger& log);

class HudService {
 public:
  // Runs the start steps, registers the HUD's routes on `routes` and starts
  // the save task (every saveEvery, when something changed) in `tasks`.
  // nullptr only when no token could be drawn (logged "Serveur HUD arrêté").
  static std::unique_ptr<HudService> start(HudDeps deps, web::Routes& routes, TaskGroup& tasks);
  ~HudService();  // stop()
  HudService(const HudService&) = delete;
  HudService& operator=(const HudService&) = delete;

  Hud& hud() { return *hud_; }
  // The last save of what changed; call once the HUD server has stopped.
  // Idempotent.
  void stop();

 private:
  HudService() = default;
  // Shared with the save task, which may outlive this object by one tick.
  std::shared_ptr<Hud> hud_;
  std::shared_ptr<MediaLookups> lookups_;
  std::filesystem::path file_;
  bool stopped_ = false;
};

}  // namespace brivo::hud
