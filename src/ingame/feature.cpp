#include "ingame/feature.h"

#include "hud/start.h"

namespace brivo::ingame {

Status InGameFeature::start(FeatureContext& ctx) {
  hud::HudService* service = hud_.service();
  if (!service || !ctx.platform.desktop) return okStatus();
  hud::Hud& h = service->hud();
  input_ = platform::makeGameInput(ctx.log);
  platform::OverlayOptions window;
  window.url = "http://127.0.0.1:" + std::to_string(ctx.hudPort);
  window.title = "Brivo HUD overlay";
  window.profileDir = ctx.dataDir / "wv2-ingame";
  overlay_ = std::make_unique<InGameOverlay>(OverlayDeps{
      *ctx.platform.desktop, *input_, ctx.tasks, ctx.log, window, [&h]() -> std::string {
        hud::OptionsPtr o = h.options();
        if (!o || !o->is_object()) return {};
        auto it = o->find("consoleKey");
        return it != o->end() && it->is_string() ? it->get<std::string>() : std::string();
      }});
  overlay_->startHotkey();
  return okStatus();
}

}  // namespace brivo::ingame
