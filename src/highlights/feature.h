#pragma once
// Highlights as a feature: the detection task reading the HUD's match state
// every 120 ms while highlights are on, over the ring the relay feeds; the
// reels at the end of a match; the control-server routes and the highlight
// box.
#include <memory>
#include <string>

#include "feature/feature.h"
#include "highlights/card.h"
#include "highlights/reel.h"
#include "highlights/ring.h"
#include "highlights/tracker.h"
#include "relay/ffmpeg.h"

namespace brivo::highlights {

// The highlights folder: "<data>/highlights".
std::filesystem::path highlightsDir(const std::filesystem::path& dataDir);
// The HUD folder, where the user's card images live: "<data>/hud".
std::filesystem::path hudImagesDir(const std::filesystem::path& dataDir);

class HighlightsFeature : public Feature {
 public:
  std::string name() const override { return "Temps forts"; }
  Status start(FeatureContext& ctx) override;
  void stop() override;
  Tracker* tracker() { return tracker_.get(); }
  ReelMaker* reels() { return reels_.get(); }

  // One pass of the detection task.
  void pass(FeatureContext& ctx);

 private:
  std::shared_ptr<PacketRing> ring_;  // shared with the relay
  std::unique_ptr<relay::FFmpegTool> ff_;
  std::unique_ptr<Tracker> tracker_;
  std::unique_ptr<ReelMaker> reels_;
  std::unique_ptr<FramePreview> preview_;
  std::string lastPhase_;
  bool havePhase_ = false;
};

}  // namespace brivo::highlights
