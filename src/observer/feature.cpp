#include "observer/feature.h"

#include <cstdlib>

#include "feature/hud_access.h"

namespace brivo::observer {

Status ObserverFeature::start(FeatureContext& ctx) {
  if (!ctx.hud) return okStatus();
  HudAccess& h = *ctx.hud;
  const char* dbg = std::getenv("BRIVO_AO_DEBUG");
  input_ = platform::makeGameInput(ctx.log);
  observer_ = std::make_unique<AutoObserver>(
      *input_, ctx.log, [&h] { h.broadcast(); }, dbg && *dbg);
  h.setPayloadMember("auto_obs", [this] { return observer_->status(); });
  ctx.log->info("HUD : Réalisateur auto prêt (à activer dans l'admin).");
  // Off, a pass only looks whether it was turned on; with no game state at
  // all (the game not running) it looks less often still.
  ctx.tasks.every(
      [this, &h] {
        return observer_->on() ? kPassEvery : h.state() ? kOffPassEvery : kNoGamePassEvery;
      },
      [this, &h] {
        HudAccess::JsonPtr state = h.state();
        HudAccess::JsonPtr options = h.options();
        static const json kNone = json::object();
        observer_->pass(state.get(), options ? *options : kNone, Clock::now());
      });
  return okStatus();
}

}  // namespace brivo::observer
