#pragma once
// What a render reads from the settings, resolved once per generation and
// checked on the way: colours must be #rrggbb, the encoder follows the
// quality setting.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "highlights/frame_rate.h"

namespace brivo::highlights {

// "#rrggbb" as ffmpeg's "0xrrggbb"; anything else (and the old default
// yellow) gives the default orange "0xf0641e".
std::string accentColor(std::string_view setting);
// The player's name as the card draws it: every character but control
// characters, broken UTF-8 and those beyond U+FFFF (which the card's font
// has no glyph for), spaces trimmed; empty gives "PLAYER". Drawn texts are
// escaped whole (relay::quoteDrawtext), so nothing in it reaches the graph.
std::string cardName(std::string_view name);
// Hue angle in degrees of "#rrggbb" (0 for anything else or a grey).
double hueDegrees(std::string_view colour);

struct RenderStyle {
  int counterX = 2;   // 0..100, percent of the free width
  int counterY = 90;  // 0..100
  std::string accent = "0xf0641e";
  std::string quality = "haute";  // "max", "standard", else "haute"
  FrameRate fps;                  // output frame rate
  // Encoder threads: half the machine's cores, 1 to 4, so that a render
  // leaves cores to the game and OBS; 0 leaves it to ffmpeg (every core).
  int threads = 2;
  // Renders run at the lowest CPU priority (relay::FFmpegPriority).
  bool background = true;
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
RenderStyle renderStyleFrom(const Config& c, FrameRate fps,
                            const std::filesystem::path& dataDir = {});

// x264 + AAC arguments for the style's quality, rate and threads.
std::vector<std::string> encoderArgs(const RenderStyle& st);

}  // namespace brivo::highlights
