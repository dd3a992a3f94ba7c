#include "companion/feature.h"

#include "companion/botremote.h"
#include "companion/routes.h"

namespace brivo::companion {

Status CompanionFeature::start(FeatureContext& ctx) {
  registerCompanionRoutes(ctx.controlRoutes, ctx.companion, ctx.dataDir);
  CompanionService& remote = ctx.companion;
  ctx.tasks.spawn([&remote] { remote.registerChannel(); });
  return okStatus();
}

}  // namespace brivo::companion
