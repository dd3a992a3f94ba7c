#pragma once
// A captured play becomes an MP4 clip: scaled to the reel's size, the card
// sliding in, the kill counter flashing at each kill, dead time between kills
// sped up or cut. Also the raw variant (scaled and re-encoded only) and the
// card image. ffmpeg does all the picture work; the graphs come from
// graph.h, the settings from style.h. Nothing from the settings or the game
// reaches a filter graph unchecked or unescaped, and user images are checked
// (user_image.h) and read with their format forced.
#include <filesystem>
#include <optional>

#include "common/log.h"
#include "common/result.h"
#include "highlights/graph.h"
#include "highlights/output_format.h"
#include "highlights/plan.h"
#include "highlights/style.h"
#include "highlights/tracker.h"
#include "highlights/user_image.h"
#include "relay/ffmpeg.h"

namespace brivo::highlights {

class Renderer {
 public:
  Renderer(relay::FFmpegTool& ff, RenderStyle st) : ff_(ff), st_(std::move(st)) {}
  // The 640x150 card: panel, accent stripe, avatar disc (or grey), name,
  // round, "KILLS".
  Status makeCard(const std::filesystem::path& out, const Play& play,
                  const std::optional<std::filesystem::path>& avatar = std::nullopt);
  // The 1472x358 frame card: the frame's opaque part cropped, scaled and
  // tinted, the round number, the avatar in a round hole, the logo. Error
  // "cadre : zone opaque introuvable" when no pixel of the frame is opaque.
  Status makeFrameCard(const std::filesystem::path& frame, const std::filesystem::path& out,
                       const Play& play,
                       const std::optional<std::filesystem::path>& avatar = std::nullopt,
                       const std::optional<std::filesystem::path>& logo = std::nullopt);
  // The card for the style's HUD folder: the frame card when the user has a
  // frame image (with their avatar and the logo), else the drawn card.
  Status makeCardFor(const std::filesystem::path& out, const Play& play, Logger& log);
  // Chooses the design by the card image's size (1472x358: frame card).
  Status renderPlay(int w, int h, const std::filesystem::path& card,
                    const std::filesystem::path& out, const Play& play);
  Status renderPlayDrawn(int w, int h, const std::filesystem::path& card,
                         const std::filesystem::path& out, const Play& play);
  Status renderPlayFrame(int w, int h, const std::filesystem::path& card,
                         const std::filesystem::path& out, const Play& play);
  Status renderRaw(const std::filesystem::path& segment, int w, int h,
                   const std::filesystem::path& out);
  // The segment's own packets in an MP4, nothing encoded: the raw clip when
  // the reel keeps the stream's size.
  Status copyRaw(const std::filesystem::path& segment, const std::filesystem::path& out);

 private:
  relay::FFmpegPriority priority() const {
    return st_.background ? relay::FFmpegPriority::background : relay::FFmpegPriority::normal;
  }
  Status renderWithHead(const std::filesystem::path& card, const GraphHead& head,
                        const std::filesystem::path& out, const Play& play);
  relay::FFmpegTool& ff_;
  RenderStyle st_;
};

}  // namespace brivo::highlights
