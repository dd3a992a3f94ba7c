#include "hud/start.h"

#include <algorithm>

#include "common/files.h"
#include "hud/extract.h"
#include "hud/gameconfig.h"

namespace brivo::hud {
namespace fs = std::filesystem;

std::unique_ptr<HudService> startHud(HudDeps deps) {
  if (!deps.log) deps.log = makeNullLogger();
  if (!deps.random) deps.random = systemRandom();
  Logger& log = *deps.log;
  fs::path hudDir = deps.dataDir / "hud";
  std::string address = "127.0.0.1:" + std::to_string(deps.port);

  auto token = loadOrCreateGsiToken(deps.dataDir / kTokenFileName, deps.random, log);
  if (!token) {
    log.error("Serveur HUD arrêté : {}", token.error().message());
    return nullptr;
  }

  std::unique_ptr<HudService> s(new HudService());
  s->hud_ = std::make_unique<Hud>(*token, deps.log, deps.hooks);

  (void)makeDirs(hudDir);
  hudExtractAssets(hudDir, embeddedHudFiles());
  hudInstallGSIConfig({deps.dataDir, deps.steamRoots, deps.cfgFallbacks}, *token, address, log);

  s->hud_->hudLoadConfig(deps.dataDir / "hud.json");

  // Title media: the last "title.*" of the branding folder, in name order.
  {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(hudDir / "branding", ec), end; !ec && it != end;
         it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    std::string title;
    for (const auto& n : names)
      if (n.size() >= 6 && n.compare(0, 6, "title.") == 0) title = n;
    if (!title.empty()) s->hud_->setTitleMedia(title);
  }
  (void)makeDirs(hudDir / "mapshots");

  HudServerOptions so = deps.server;
  so.hudDir = hudDir;
  if (!so.opener) so.opener = deps.opener;
  web::Routes routes;
  registerHudRoutes(routes, *s->hud_, so);
  if (deps.addRoutes) deps.addRoutes(routes, *s->hud_);
  s->server_ = makeHudServer(std::move(routes), deps.port, deps.log, so);
  s->deps_ = std::move(deps);

  s->saveThread_ = std::thread([p = s.get()] { p->saveLoop(); });

  log.info("Brivo HUD prêt : http://{}  (admin : /admin.html)", address);
  if (auto b = s->server_->start(); !b) {
    log.error("Serveur HUD arrêté : {}", b.error().message());
    return s;
  }
  s->listening_ = true;
  return s;
}

void HudService::saveLoop() {
  fs::path file = deps_.dataDir / "hud.json";
  std::unique_lock lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, deps_.saveEvery, [&] { return stop_; });
    lk.unlock();
    hud_->saveIfDirty(file);
    lk.lock();
  }
}

void HudService::stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (saveThread_.joinable()) saveThread_.join();
}

HudService::~HudService() { stop(); }

}  // namespace brivo::hud
