#pragma once
// The companion service as a feature: its control routes (/bot/stats,
// /bot/clips, /stats) and the channel registration at start.
#include "feature/feature.h"

namespace brivo::companion {

class CompanionFeature : public Feature {
 public:
  std::string name() const override { return "BrivoBot"; }
  Status start(FeatureContext& ctx) override;
};

}  // namespace brivo::companion
