#include "highlights/feature.h"

#include "relay/status.h"

namespace brivo::highlights {

std::filesystem::path highlightsDir(const std::filesystem::path& dataDir) {
  return dataDir / "highlights";
}

Status HighlightsFeature::start(FeatureContext& ctx) {
  if (!ctx.highlightRing) return Error("pas de tampon de temps forts");
  tracker_ = std::make_unique<Tracker>(
      TrackerDeps{ctx.highlightRing.get(), highlightsDir(ctx.dataDir), &ctx.clock, ctx.log});
  ctx.log->info("HUD : Temps forts prêts (à activer dans l'admin).");
  ctx.tasks.every(std::chrono::milliseconds(120), [this, &ctx] { pass(ctx); });
  return okStatus();
}

void HighlightsFeature::pass(FeatureContext& ctx) {
  if (!ctx.status.stHighlightsEnabled.load()) return;
  hud::JsonPtr doc = state_ ? state_() : nullptr;
  if (!doc) return;
  tracker_->detect(*doc, ctx.status.hlMineOnly.load());
  std::string phase;
  if (auto m = doc->find("map"); m != doc->end() && m->is_object())
    if (auto p = m->find("phase"); p != m->end() && p->is_string()) phase = p->get<std::string>();
  // A new warm-up starts a new match.
  if (phase == "warmup" && (!havePhase_ || lastPhase_ != "warmup")) tracker_->resetMatch();
  lastPhase_ = phase;
  havePhase_ = true;
}

}  // namespace brivo::highlights
