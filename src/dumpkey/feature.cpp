#include "dumpkey/feature.h"

namespace brivo::dumpkey {

Status DumpHotkeyFeature::start(FeatureContext& ctx) {
  watcher_ = std::make_shared<DumpHotkey>(
      DumpHotkeyDeps{platform::makeGlobalHotkey(), ctx.status, ctx.log});
  config_ = &ctx.config;
  ConfigStore& config = ctx.config;
  listening_ = config.changed.listen(
      [w = watcher_.get(), &config] { w->setChord(config.get().dumpHotkey); });
  watcher_->setChord(config.get().dumpHotkey);
  ctx.tasks.spawn([w = watcher_](std::stop_token stop) { w->run(stop); });
  return okStatus();
}

void DumpHotkeyFeature::stop() {
  if (config_) config_->changed.stopListening(listening_);
  config_ = nullptr;
}

}  // namespace brivo::dumpkey
