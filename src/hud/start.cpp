#include "hud/start.h"

#include <algorithm>

#include "common/files.h"
#include "hud/extract.h"
#include "hud/gameconfig.h"
#include "hud/lookup.h"
#include "hud/radar_maps.h"
#include "platform/fileio.h"

namespace brivo::hud {
namespace fs = std::filesystem;

namespace {

// Title media: the last "title.*" of the branding folder, in name order.
std::string titleMediaIn(const fs::path& branding) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(branding, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  std::string title;
  for (const auto& n : names)
    if (n.size() >= 6 && n.compare(0, 6, "title.") == 0) title = n;
  return title;
}

}  // namespace

void readGameRadar(Hud& hud, const std::vector<fs::path>& steamRoots,
                   const std::vector<fs::path>& cfgFallbacks, Logger& log) {
  auto cfg = findCs2CfgDir(steamRoots, cfgFallbacks);
  if (!cfg) return;
  const fs::path pak = cs2PakDirectory(cfg->parent_path());
  if (!fileExists(pak)) return;
  auto got = readCs2Overviews(cfg->parent_path());
  if (!got) {
    log.warn("HUD : calibration du radar illisible dans le jeu ({}) : valeurs de Brivo.",
             got.error().message());
    return;
  }
  if (!got->skipped.empty())
    log.info("HUD : {} aperçus de carte du jeu ignorés (dont {}).", got->skipped.size(),
             got->skipped.front());
  const size_t n = got->maps.size();
  hud.radarMaps().setGame(std::move(got->maps));
  log.info("HUD : calibration du radar de {} cartes lue dans le jeu ({}).", n,
           platform::pathText(pak));
  hud.broadcast();
}

std::unique_ptr<HudService> HudService::start(HudDeps deps, web::Routes& routes, TaskGroup& tasks) {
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
  s->hud_ = std::make_shared<Hud>(*token, deps.log);
  s->file_ = deps.dataDir / "hud.json";

  (void)makeDirs(hudDir);
  hudExtractAssets(hudDir, embeddedHudFiles());
  hudInstallGSIConfig({deps.dataDir, deps.steamRoots, deps.cfgFallbacks}, *token, address, log);
  s->hud_->hudLoadConfig(s->file_);
  if (auto title = titleMediaIn(hudDir / "branding"); !title.empty()) s->hud_->setTitleMedia(title);
  (void)makeDirs(hudDir / "mapshots");

  s->lookups_ = MediaLookups::start(s->hud_, {.hudDir = hudDir, .addrs = lookupAddressesFromEnv()},
                                    tasks, deps.log);
  HudServerOptions so = deps.server;
  so.hudDir = hudDir;
  if (!so.opener) so.opener = deps.opener;
  // The game's radar figures are read once at start, and again when a map
  // they lack is played (the game may have been updated since).
  auto radar = [h = std::weak_ptr<Hud>(s->hud_), roots = deps.steamRoots,
                fallbacks = deps.cfgFallbacks, log = deps.log] {
    if (auto hud = h.lock()) readGameRadar(*hud, roots, fallbacks, *log);
  };
  tasks.spawn(radar);
  so.onPost = [l = std::weak_ptr<MediaLookups>(s->lookups_), h = std::weak_ptr<Hud>(s->hud_),
               &tasks, radar](const json& doc) {
    if (auto lookups = l.lock()) lookups->onPost(doc);
    auto hud = h.lock();
    auto map = doc.find("map");
    if (!hud || map == doc.end() || !map->is_object()) return;
    auto name = map->find("name");
    if (name != map->end() && name->is_string() &&
        hud->radarMaps().firstMiss(name->get<std::string>()))
      tasks.spawn(radar);
  };
  registerHudRoutes(routes, *s->hud_, so);
  registerLookupRoutes(routes, s->lookups_);
  tasks.every(deps.saveEvery, [hud = s->hud_, file = s->file_] { hud->saveIfDirty(file); });
  tasks.every(deps.picturesEvery, [h = std::weak_ptr<Hud>(s->hud_)] {
    if (auto hud = h.lock()) hud->refreshPictures();
  });
  log.info("Brivo HUD prêt : http://{}  (admin : /admin.html)", address);
  return s;
}

void HudService::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (lookups_) lookups_->stop();
  hud_->saveIfDirty(file_);
}

HudService::~HudService() { stop(); }

}  // namespace brivo::hud
