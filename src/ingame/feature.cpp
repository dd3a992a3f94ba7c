#include "ingame/feature.h"

#include "feature/hud_access.h"

namespace brivo::ingame {

Status InGameFeature::start(FeatureContext& ctx) {
  if (!ctx.hud || !ctx.platform.desktop) return okStatus();
  HudAccess& h = *ctx.hud;
  input_ = platform::makeGameInput(ctx.log);
  platform::OverlayOptions window;
  window.url = "http://127.0.0.1:" + std::to_string(ctx.hudPort);
  window.title = "Brivo HUD overlay";
  window.profileDir = ctx.dataDir / "wv2-ingame";
  overlay_ = std::make_unique<InGameOverlay>(OverlayDeps{
      *ctx.platform.desktop, *input_, ctx.tasks, ctx.log, window, [&h]() -> std::string {
        HudAccess::JsonPtr o = h.options();
        if (!o || !o->is_object()) return {};
        auto it = o->find("consoleKey");
        return it != o->end() && it->is_string() ? it->get<std::string>() : std::string();
      }});
  overlay_->startHotkey();
  return okStatus();
}

}  // namespace brivo::ingame
