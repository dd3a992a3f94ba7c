#include "highlights/feature.h"

#include "common/status_values.h"
#include "feature/hud_access.h"
#include "highlights/routes.h"

namespace brivo::highlights {

std::filesystem::path highlightsDir(const std::filesystem::path& dataDir) {
  return dataDir / "highlights";
}
std::filesystem::path hudImagesDir(const std::filesystem::path& dataDir) { return dataDir / "hud"; }

Status HighlightsFeature::start(FeatureContext& ctx) {
  // The last minutes of what OBS publishes, fed by the relay.
  ring_ = std::make_shared<PacketRing>();
  ctx.published = ring_;
  // The program's ffmpeg, as the relay finds it (the copy in the data
  // folder first); cancelled on stop so a render never holds up the exit.
  relay::FFmpegOptions fo;
  fo.dataDir = ctx.dataDir;
  fo.allowDownload = false;
  ff_ = std::make_unique<relay::FFmpegTool>(fo, ctx.log);
  tracker_ = std::make_unique<Tracker>(
      TrackerDeps{ring_.get(), highlightsDir(ctx.dataDir), &ctx.clock, ctx.log});
  reels_ = std::make_unique<ReelMaker>(ReelDeps{ff_.get(), highlightsDir(ctx.dataDir),
                                                hudImagesDir(ctx.dataDir), &ctx.config, &ctx.clock,
                                                tracker_.get(), &ctx.tasks, ctx.log});
  preview_ =
      std::make_unique<FramePreview>(*ff_, hudImagesDir(ctx.dataDir), highlightsDir(ctx.dataDir));
  HighlightRouteDeps rd;
  rd.maker = reels_.get();
  rd.tracker = tracker_.get();
  rd.config = &ctx.config;
  rd.configPath = ctx.configPath;
  rd.cipher = ctx.platform.secrets.get();
  rd.status = &ctx.status;
  rd.opener = ctx.platform.opener.get();
  rd.dataDir = ctx.dataDir;
  rd.hudDir = hudImagesDir(ctx.dataDir);
  rd.framePng = [p = preview_.get()] { return p->png(); };
  rd.log = ctx.log;
  registerHighlightRoutes(ctx.controlRoutes, std::move(rd));
  ctx.log->info("HUD : Temps forts prêts (à activer dans l'admin).");
  // While highlights are off, a pass only looks whether they were turned on.
  ctx.tasks.every(
      [&ctx] {
        return std::chrono::milliseconds(ctx.status.stHighlightsEnabled.load() ? 120 : 1000);
      },
      [this, &ctx] { pass(ctx); });
  return okStatus();
}

void HighlightsFeature::stop() {
  if (ff_) ff_->cancelAll();
}

void HighlightsFeature::pass(FeatureContext& ctx) {
  if (!ctx.status.stHighlightsEnabled.load()) return;
  // The HUD's state when it runs; the ring alone otherwise.
  HudAccess::JsonPtr doc = ctx.hud ? ctx.hud->state() : nullptr;
  if (!doc) return;
  tracker_->detect(*doc, ctx.status.hlMineOnly.load());
  std::string phase;
  if (auto m = doc->find("map"); m != doc->end() && m->is_object())
    if (auto p = m->find("phase"); p != m->end() && p->is_string()) phase = p->get<std::string>();
  // A new warm-up starts a new match.
  if (phase == "warmup" && (!havePhase_ || lastPhase_ != "warmup")) {
    tracker_->resetMatch();
    reels_->onMatchReset();
  }
  // Once per match; later passes in the same phase find it done.
  if (phase == "gameover") reels_->onGameOver();
  lastPhase_ = phase;
  havePhase_ = true;
}

}  // namespace brivo::highlights
