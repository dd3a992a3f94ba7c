// Highlight rendering speed on this machine, one line per figure:
//   - seconds of rendering per second of clip, 1080p60 in and out, for each
//     quality setting asked (the whole effect chain: card, counter, trims);
//   - time from a captured play (its FLV segment on disk) to its MP4: the
//     card image plus the clip;
//   - the same with the user's frame card (crop, tint, avatar, logo).
// The source is a generated 1080p60 stream (moving test pattern and a tone)
// encoded once by ffmpeg, as OBS would publish it.
//
// Environment: BRIVO_HL_BENCH_SECONDS (12: segment length),
// BRIVO_HL_BENCH_QUALITY (comma list, "standard,haute").
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "highlights/render.h"
#include "platform/process.h"
#include "support/bench_support.h"

namespace fs = std::filesystem;
using namespace brivo;
using Clk = std::chrono::steady_clock;

using bench::seconds;

int main() {
  const double len = bench::envDouble("BRIVO_HL_BENCH_SECONDS", 12);
  std::string qualities = bench::envText("BRIVO_HL_BENCH_QUALITY", "standard,haute");
  const fs::path dir = fs::temp_directory_path() / "brivo_hl_bench";
  fs::create_directories(dir);
  const fs::path seg = dir / "seg.flv";
  bench::SourceClip clip;
  clip.seconds = len;
  if (auto e = bench::encodeSourceClip(clip, seg); !e.empty()) {
    fmt::print(stderr, "source: {}\n", e);
    return 1;
  }
  auto log = std::make_shared<MemoryLogger>();
  relay::FFmpegOptions fo;
  fo.dataDir = dir;
  relay::FFmpegTool ff(fo, log);
  // Kills at 2, 3 and 8 s: the 3.5 s gap between the windows is sped up.
  highlights::Play play;
  play.round = 9;
  play.label = "TRIPLE";
  play.name = "Streamer";
  play.segment = seg;
  play.offsets = {2, 3, 8};
  play.dur = len;
  double clipLen = 0;
  for (auto& s : highlights::gapPlan(play.offsets, play.dur)) clipLen += (s.e - s.s) / s.speed;

  fmt::print("highlights render, 1080p60 -> 1080p60, segment {:.1f} s, clip {:.2f} s, {} cores\n",
             len, clipLen, std::thread::hardware_concurrency());
  std::istringstream qs(qualities);
  for (std::string q; std::getline(qs, q, ',');) {
    Config cfg = defaultConfig();
    cfg.hlQuality = q;
    highlights::Renderer r(ff, highlights::renderStyleFrom(cfg, 60));
    const auto t0 = Clk::now();
    if (auto st = r.makeCard(dir / "badge.png", play); !st) {
      fmt::print(stderr, "card: {}\n", st.error().message());
      return 1;
    }
    const auto t1 = Clk::now();
    if (auto st = r.renderPlay(1920, 1080, dir / "badge.png", dir / ("play_" + q + ".mp4"), play);
        !st) {
      fmt::print(stderr, "clip: {}\n", st.error().message());
      return 1;
    }
    const auto t2 = Clk::now();
    fmt::print(
        "quality {:>8}: {:.2f} s of rendering per s of clip; captured play to MP4 {:.1f} s "
        "(card {:.2f} s, clip {:.1f} s)\n",
        q, seconds(t2 - t1) / clipLen, seconds(t2 - t0), seconds(t1 - t0), seconds(t2 - t1));
  }

  // The frame card: the user's artwork in the HUD folder (with an avatar;
  // the built-in logo), at the first quality asked.
  {
    const fs::path hud = dir / "hud";
    platform::ProcessOptions po;
    po.timeout = std::chrono::minutes(5);
    fs::create_directories(hud);
    for (auto [src, file] :
         {std::pair{"testsrc2=s=1600x420,format=rgba,pad=1700:500:50:40:color=0x00000000",
                    "hl_frame.png"},
          std::pair{"testsrc2=s=400x400", "hl_avatar.jpg"}}) {
      auto r = platform::runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                     "lavfi", "-i", src, "-frames:v", "1", (hud / file).string()},
                                    po);
      if (!r || r->exitCode != 0) {
        fmt::print(stderr, "{}: {}\n", file, r ? r->output : r.error().message());
        return 1;
      }
    }
    Config cfg = defaultConfig();
    cfg.hlQuality = qualities.substr(0, qualities.find(','));
    highlights::Renderer r(ff, highlights::renderStyleFrom(cfg, 60, dir));
    const auto t0 = Clk::now();
    if (auto st = r.makeCardFor(dir / "frame_card.png", play, *log); !st) {
      fmt::print(stderr, "frame card: {}\n", st.error().message());
      return 1;
    }
    const auto t1 = Clk::now();
    if (auto st = r.renderPlay(1920, 1080, dir / "frame_card.png", dir / "play_frame.mp4", play);
        !st) {
      fmt::print(stderr, "frame clip: {}\n", st.error().message());
      return 1;
    }
    const auto t2 = Clk::now();
    fmt::print(
        "frame card, quality {}: {:.2f} s of rendering per s of clip; captured play to MP4 {:.1f} "
        "s (card {:.2f} s, clip {:.1f} s)\n",
        cfg.hlQuality, seconds(t2 - t1) / clipLen, seconds(t2 - t0), seconds(t1 - t0),
        seconds(t2 - t1));
  }
  fs::remove_all(dir);
  return 0;
}
