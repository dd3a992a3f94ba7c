#pragma once
// The dump's hot key as a feature: the watcher follows the dumpHotkey
// setting for the life of the program (nothing is held while it is empty).
#include <cstdint>
#include <memory>

#include "dumpkey/watcher.h"
#include "feature/feature.h"

namespace brivo::dumpkey {

class DumpHotkeyFeature : public Feature {
 public:
  std::string name() const override { return "Raccourci d'effacement"; }
  Status start(FeatureContext& ctx) override;
  void stop() override;

 private:
  std::shared_ptr<DumpHotkey> watcher_;
  ConfigStore* config_ = nullptr;
  std::uint64_t listening_ = 0;
};

}  // namespace brivo::dumpkey
