#pragma once
// The ffmpeg filter graphs of a clip: the card sliding in over the scaled
// segment, the kill counter flashing at each kill, and the final run that
// cuts or speeds up the dead time of the plan.
#include <filesystem>
#include <string>
#include <vector>

#include "highlights/style.h"
#include "highlights/tracker.h"

namespace brivo::highlights {

// "fontfile='<font>':" for a drawtext, empty without a font.
std::string fontOption(const std::filesystem::path& font);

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

}  // namespace brivo::highlights
