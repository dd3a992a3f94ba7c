#pragma once
// A captured play becomes an MP4 clip: scaled to the reel's size, the card
// sliding in, the kill counter flashing at each kill, dead time between kills
// sped up or cut. Also the raw variant (scaled and re-encoded only) and the
// card image. ffmpeg does all the picture work; this builds its command
// lines. Nothing from the settings or the game reaches a filter graph
// unchecked: colours must be #rrggbb, names are filtered and every drawn text
// is escaped, user images are checked and read with their format forced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "highlights/tracker.h"
#include "relay/ffmpeg.h"

namespace brivo::highlights {

// One piece of a render plan: [s, e] seconds of the segment at `speed`.
struct PlanSeg {
  double s = 0, e = 0, speed = 1;
  bool operator==(const PlanSeg&) const = default;
};
// Keeps 1.5 s around each kill (overlaps merged); a gap up to 3 s plays as
// it is, up to 5 s at 2.5x, longer is cut; gaps of 0.05 s or less vanish.
std::vector<PlanSeg> gapPlan(const std::vector<double>& offsets, double dur);
double keptSeconds(const std::vector<PlanSeg>& plan);
// Whether the plan changes the clip (dead time cut or sped up).
bool planCompresses(const std::vector<PlanSeg>& plan, double dur);

// "#rrggbb" as ffmpeg's "0xrrggbb"; anything else (and the old default
// yellow) gives the default orange "0xf0641e".
std::string accentColor(std::string_view setting);
// ASCII letters, digits, space, '-', '.', '_' only; empty gives "PLAYER".
std::string safeName(std::string_view name);

// What a render reads from the settings, resolved once per generation.
struct RenderStyle {
  int counterX = 2;   // 0..100, percent of the free width
  int counterY = 90;  // 0..100
  std::string accent = "0xf0641e";
  std::string quality = "haute";  // "max", "standard", else "haute"
  int fps = 60;                   // output frame rate
  // Font for drawn texts; empty or missing: ffmpeg's default font.
  std::filesystem::path font;
  // Font of the frame card's numbers (bold italic where there is one).
  std::filesystem::path numFont;
  int cardSize = 40;              // frame card width, percent of the video width (20..70)
  double hue = 0;                 // the frame card's tint, degrees (from the accent)
  std::filesystem::path hudDir;   // the user's images (hl_frame, hl_avatar, hl_logo)
  std::filesystem::path workDir;  // the highlights folder (built-in logo, scratch files)
};
// `dataDir` places hudDir ("<data>/hud") and workDir ("<data>/highlights");
// without it the user's images are not looked up.
RenderStyle renderStyleFrom(const Config& c, int fps, const std::filesystem::path& dataDir = {});

// Hue angle in degrees of "#rrggbb" (0 for anything else or a grey).
double hueDegrees(std::string_view colour);

// The one size and frame rate every clip of a generation is rendered at.
struct OutputFormat {
  int width = 1920, height = 1080, fps = 60;
};
// Size: "720" and "1080" as named; otherwise that of the lowest round's
// segment (even numbers), else the filler's size, else 1920x1080. Rate: that
// segment's, else 60. The segment is read once by ffmpeg.
OutputFormat outputFormat(relay::FFmpegTool& ff, const std::vector<Play>& plays, const Config& c);

// x264 + AAC arguments for the style's quality and rate.
std::vector<std::string> encoderArgs(const RenderStyle& st);

struct CardPos {
  int x = 0, y = 0, x0 = 0;  // resting place and where the slide starts
};
CardPos drawnCardPos(int w, int h, const RenderStyle& st);

// The filter graph head drawing the card (input 1) over the scaled segment
// (input 0) with the counter; returns the graph and its output label.
struct GraphHead {
  std::string graph;
  std::string label;
};
GraphHead drawnCardHead(int w, int h, const Play& play, const RenderStyle& st);

// The same for the frame card (input 1, 1472x358) scaled to the style's
// card width, its counter drawn over the card's counter box.
struct FrameCardGeometry {
  int cw = 0, ch = 0;  // card size in the video
  double scale = 0;    // cw / 1472
  CardPos pos;
};
FrameCardGeometry frameCardGeometry(int w, int h, const RenderStyle& st);
GraphHead frameCardHead(int w, int h, const Play& play, const RenderStyle& st);

// The final run's arguments: `inputs`, the head, then either the head mapped
// as it is or split into the plan's trims and joined again.
std::vector<std::string> finalArgs(const std::vector<std::string>& inputs, const GraphHead& head,
                                   const Play& play, const std::filesystem::path& out,
                                   const RenderStyle& st);

// A picture the user supplied, checked before ffmpeg reads it.
struct ImageInfo {
  std::string demuxer;  // "png_pipe", "jpeg_pipe" or "webp_pipe"
  int width = 0, height = 0;
};
// PNG, JPEG or WebP by their first bytes, 1..4096 pixels each way. Errors:
// "image illisible", "format d'image non reconnu", "taille d'image refusée".
Result<ImageInfo> checkUserImage(const std::filesystem::path& p);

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

 private:
  std::string fontOption() const;
  Status renderWithHead(const std::filesystem::path& card, const GraphHead& head,
                        const std::filesystem::path& out, const Play& play);
  relay::FFmpegTool& ff_;
  RenderStyle st_;
};

}  // namespace brivo::highlights
