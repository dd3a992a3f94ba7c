#pragma once
// The one size and frame rate every clip of a generation is rendered at.
#include <vector>

#include "common/config.h"
#include "highlights/frame_rate.h"
#include "highlights/tracker.h"
#include "relay/ffmpeg.h"

namespace brivo::highlights {

struct OutputFormat {
  int width = 1920, height = 1080;
  FrameRate fps;
  // The size is the lowest round's segment's own (not scaled to): its
  // pictures can be kept as they are.
  bool sourceSize = false;
};
// Size: "720" and "1080" as named; otherwise that of the lowest round's
// segment (even numbers), else the filler's size, else 1920x1080. Rate: that
// segment's (its onMetaData, else its timestamps), else what ffmpeg reports,
// else 60.
OutputFormat outputFormat(relay::FFmpegTool& ff, const std::vector<Play>& plays, const Config& c);

// Whether every play's segment carries the same sequence headers (one
// encoder configuration): their packets can then be joined as they are.
bool sameStreamSetup(const std::vector<Play>& plays);

}  // namespace brivo::highlights
