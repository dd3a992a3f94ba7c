#include "rank/feature.h"

#include "web/flags.h"

namespace brivo::rank {

Status RankFeature::start(FeatureContext& ctx) {
  CardDeps deps{ctx.dataDir, ctx.companion, ctx.http, ctx.clock, *ctx.log, ctx.tasks};
  faceit_ = std::make_unique<FaceitCard>(deps);
  valorant_ = std::make_unique<ValorantCard>(deps);
  faceit_->load();
  valorant_->load();
  // Both cards keep their routes whatever the followed game, so the panel
  // can save either; a card's loop only calls the service while its page
  // is polled.
  faceit_->registerRoutes(ctx.controlRoutes);
  valorant_->registerRoutes(ctx.controlRoutes);
  web::registerFlagRoutes(ctx.controlRoutes);
  ctx.tasks.every(kRefreshEvery, [card = faceit_.get()] { card->sync(false); });
  ctx.tasks.every(kRefreshEvery, [card = valorant_.get()] { card->sync(false); });
  return okStatus();
}

}  // namespace brivo::rank
