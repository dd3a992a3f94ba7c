/*
 * Starts the HUD service when the followed game's capabilities include a HUD, then hands other
 * features a HudLink through ctx.hud.
 */
#include "hud/feature.h"

#include "common/config.h"
#include "platform/game_folders.h"

namespace brivo::hud {

Status HudFeature::start(FeatureContext& ctx) {
  if (!gameCaps(ctx.config.get().game).hud) return okStatus();
  HudDeps d;
  d.dataDir = ctx.dataDir;
  d.port = ctx.hudPort;
  d.log = ctx.log;
  d.opener = ctx.platform.opener.get();
  d.steamRoots = platform::steamRoots();
  d.cfgFallbacks = platform::cs2CfgFallbacks();
  service_ = HudService::start(std::move(d), ctx.hudRoutes, ctx.tasks);
  if (!service_) return Error("jeton GSI indisponible");
  // The link refers to the service's Hud; link_ is declared after service_, so it is destroyed
  // first.
  link_ = std::make_unique<HudLink>(service_->hud(), ctx.hudRoutes);
  ctx.hud = link_.get();
  return okStatus();
}

void HudFeature::stop() {
  if (service_) service_->stop();
}

}  // namespace brivo::hud
