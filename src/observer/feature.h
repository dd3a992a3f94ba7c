#pragma once
// The automatic observer on the HUD: its pass every 80 ms on a task of the
// group, `auto_obs` in the pages' payload. On when the HUD runs; it acts
// only while the HUD option autoObs is on.
#include <memory>

#include "feature/feature.h"
#include "observer/runner.h"
#include "platform/game_input.h"

namespace brivo::observer {

class ObserverFeature : public Feature {
 public:
  std::string name() const override { return "Réalisateur auto"; }
  Status start(FeatureContext& ctx) override;

 private:
  std::unique_ptr<platform::GameInput> input_;
  std::unique_ptr<AutoObserver> observer_;
};

}  // namespace brivo::observer
