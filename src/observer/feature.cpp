#include "observer/feature.h"

#include <cstdlib>

#include "hud/start.h"

namespace brivo::observer {

Status ObserverFeature::start(FeatureContext& ctx) {
  hud::HudService* service = hud_.service();
  if (!service) return okStatus();
  hud::Hud& h = service->hud();
  const char* dbg = std::getenv("BRIVO_AO_DEBUG");
  input_ = platform::makeGameInput(ctx.log);
  observer_ = std::make_unique<AutoObserver>(
      *input_, ctx.log, [&h] { h.broadcast(); }, dbg && *dbg);
  h.setPayloadMember("auto_obs", [this] { return observer_->status(); });
  ctx.log->info("HUD : Réalisateur auto prêt (à activer dans l'admin).");
  ctx.tasks.every(kPassEvery, [this, &h] {
    hud::JsonPtr state = h.state();
    hud::OptionsPtr options = h.options();
    static const json kNone = json::object();
    observer_->pass(state.get(), options ? *options : kNone, Clock::now());
  });
  return okStatus();
}

}  // namespace brivo::observer
