#include "demostats/feature.h"

#include "common/config.h"
#include "platform/game_folders.h"

namespace brivo::demostats {

void addDemoPayload(HudAccess& h, DemoStats& stats) {
  h.setPayloadMember("demo_stats", [&h, &stats] {
    HudAccess::JsonPtr state = h.state();
    return state ? stats.payloadStats(*state) : nlohmann::json();
  });
  h.setPayloadMember("demo_kills", [&h, &stats] {
    HudAccess::JsonPtr state = h.state();
    return state ? stats.payloadKills(*state) : nlohmann::json();
  });
}

Status DemoStatsFeature::start(FeatureContext& ctx) {
  if (!ctx.hud || !gameCaps(ctx.config.get().game).demos) return okStatus();
  HudAccess& h = *ctx.hud;
  DemoStatsDeps d;
  d.dirs = [] { return demoDirs(platform::steamRoots(), platform::cs2CfgFallbacks()); };
  d.tasks = &ctx.tasks;
  d.clock = &ctx.clock;
  d.log = ctx.log;
  d.broadcast = [&h] { h.broadcast(); };
  stats_ = std::make_unique<DemoStats>(std::move(d));
  addDemoPayload(h, *stats_);
  return okStatus();
}

}  // namespace brivo::demostats
