#pragma once
// The Twitch sign-in as a feature: its control routes (/oauth/...). The
// account itself (tokens, Helix) is an application service, since the relay
// asks it for the stream key.
#include "feature/feature.h"

namespace brivo::twitch {

class SignInFeature : public Feature {
 public:
  std::string name() const override { return "Twitch"; }
  Status start(FeatureContext& ctx) override;
};

}  // namespace brivo::twitch
