#include "highlights/output_format.h"

#include <chrono>

namespace brivo::highlights {

OutputFormat outputFormat(relay::FFmpegTool& ff, const std::vector<Play>& plays, const Config& c) {
  const Play* first = nullptr;
  for (const auto& p : plays)
    if (!first || p.round < first->round) first = &p;
  relay::MediaSize size;
  relay::MediaRate rate;
  if (first) {
    // One read gives both: ffmpeg reports the streams, then fails for want
    // of an output.
    const auto run = ff.exec({"-hide_banner", "-f", "flv", "-i", first->segment.string()},
                             std::chrono::seconds(60));
    size = relay::parseMediaResolution(run.output);
    rate = relay::parseMediaFPS(run.output);
  }
  OutputFormat f;
  if (c.hlResolution == "720") {
    f.width = 1280;
    f.height = 720;
  } else if (c.hlResolution == "1080") {
    f.width = 1920;
    f.height = 1080;
  } else if (size.found && size.width >= 2 && size.height >= 2) {
    f.width = size.width & ~1;
    f.height = size.height & ~1;
  } else {
    f.width = c.fillerWidth > 0 ? c.fillerWidth : 1920;
    f.height = c.fillerHeight > 0 ? c.fillerHeight : 1080;
  }
  f.fps = rate.found ? rate.fps : 60;
  return f;
}

}  // namespace brivo::highlights
