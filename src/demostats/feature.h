#pragma once
// Demo statistics on the HUD: `demo_stats` and `demo_kills` in the pages'
// payload, read from the demo files of the game's folders. On when the HUD
// runs and the followed game records demos.
#include <memory>

#include "demostats/stats.h"
#include "feature/feature.h"
#include "feature/hud_access.h"

namespace brivo::demostats {

class DemoStatsFeature : public Feature {
 public:
  std::string name() const override { return "Stats démo"; }
  Status start(FeatureContext& ctx) override;

 private:
  std::unique_ptr<DemoStats> stats_;
};

// Registers the two payload members of `stats` on the HUD.
void addDemoPayload(HudAccess& h, DemoStats& stats);

}  // namespace brivo::demostats
