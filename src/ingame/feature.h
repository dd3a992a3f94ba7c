#pragma once
// The in-game overlay as a feature of the HUD: on when the HUD runs (the
// game is CS2) and the desktop can make windows; the hot-key watcher runs
// for the life of the program.
#include <memory>

#include "feature/feature.h"
#include "ingame/overlay.h"

namespace brivo::ingame {

class InGameFeature : public Feature {
 public:
  std::string name() const override { return "Overlay HUD in-game"; }
  Status start(FeatureContext& ctx) override;

 private:
  std::unique_ptr<platform::GameInput> input_;
  std::unique_ptr<InGameOverlay> overlay_;
};

}  // namespace brivo::ingame
