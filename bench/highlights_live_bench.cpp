// What a highlight generation costs a live stream encoded on the same
// machine: a live x264 encode of a 1080p60 picture at "veryfast" (standing
// in for OBS) runs in real time while a three-play generation renders (card
// clips, then the raw clips), both on the CPUs this program may use (run it
// under taskset, e.g. taskset -c 0-3). Reported per setting: how far the live
// encoder fell behind real time (frames it would have had to drop), the
// frames it encoded against those due, and how long the generation took.
//
// Settings: "before" = renders at normal priority on every core, raw clips
// re-encoded; "after" = lowest priority, bounded threads, raw clips copied.
// Environment: BRIVO_HL_LIVE_SECONDS (segment length, 12),
// BRIVO_HL_LIVE_QUALITY ("haute"), BRIVO_HL_LIVE_PRESET (the live encoder's
// x264 preset, "veryfast"; a slower one stands for a busier machine).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "common/log.h"
#include "highlights/render.h"
#include "platform/process.h"
#include "support/bench_support.h"

namespace fs = std::filesystem;
using namespace brivo;
using Clk = std::chrono::steady_clock;

namespace {

using bench::seconds;

// The last "frame=" and "out_time_us=" of ffmpeg's progress file.
std::pair<long, double> progressOf(const fs::path& f) {
  std::ifstream in(f);
  long frame = 0;
  double outSec = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("frame=", 0) == 0) frame = std::atol(line.c_str() + 6);
    if (line.rfind("out_time_us=", 0) == 0) outSec = std::atof(line.c_str() + 12) / 1e6;
  }
  return {frame, outSec};
}

struct Figures {
  double genSeconds = 0;
  long due = 0, encoded = 0;  // over the generation
  long maxBehind = 0;         // frames behind real time, at worst
  long endBehind = 0;         // at the generation's end
};

Figures run(relay::FFmpegTool& ff, const fs::path& dir, const std::vector<highlights::Play>& plays,
            bool after, const std::string& quality, const std::string& preset) {
  const fs::path progress = dir / (after ? "live_after.txt" : "live_before.txt");
  fs::remove(progress);
  std::atomic<bool> done{false};
  std::stop_source stopLive;
  // The live encoder: real time (-re), 1080p60, veryfast, into nothing.
  std::thread live([&] {
    platform::ProcessOptions po;
    po.timeout = std::chrono::minutes(30);
    po.cancel = stopLive.get_token();
    (void)platform::runProcess({"ffmpeg",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-re",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=1920x1080:rate=60",
                                "-t",
                                "1200",
                                "-c:v",
                                "libx264",
                                "-preset",
                                preset,
                                "-b:v",
                                "6M",
                                "-g",
                                "120",
                                "-pix_fmt",
                                "yuv420p",
                                "-progress",
                                progress.string(),
                                "-stats_period",
                                "0.05",
                                "-f",
                                "null",
                                "-"},
                               po);
  });
  // Warm up: the live encoder at its pace.
  while (progressOf(progress).first < 300)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  Figures f;
  const auto start = Clk::now();
  const auto [frame0, out0] = progressOf(progress);
  // Behind real time: the wall time since the start less the stream time
  // encoded since, in frames (the progress file is written every 50 ms, so
  // about 3 frames are noise).
  std::thread watch([&, out0 = out0] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double out = progressOf(progress).second;
      f.maxBehind = std::max(f.maxBehind, long((seconds(Clk::now() - start) - (out - out0)) * 60));
    }
  });

  Config cfg = defaultConfig();
  cfg.hlQuality = quality;
  highlights::RenderStyle st = highlights::renderStyleFrom(cfg, 60);
  if (!after) {
    st.background = false;
    st.threads = 0;
  }
  highlights::Renderer r(ff, st);
  int i = 0;
  for (const auto& p : plays) {
    const fs::path card = dir / fmt::format("badge_{}.png", i);
    if (auto s = r.makeCard(card, p); !s) fmt::print(stderr, "card: {}\n", s.error().message());
    if (auto s = r.renderPlay(1920, 1080, card, dir / fmt::format("play_{}.mp4", i), p); !s)
      fmt::print(stderr, "clip: {}\n", s.error().message());
    ++i;
  }
  i = 0;
  for (const auto& p : plays) {
    const fs::path out = dir / fmt::format("raw_{}.mp4", i++);
    auto s = after ? r.copyRaw(p.segment, out) : r.renderRaw(p.segment, 1920, 1080, out);
    if (!s) fmt::print(stderr, "raw: {}\n", s.error().message());
  }
  f.genSeconds = seconds(Clk::now() - start);
  const auto [frame1, out1] = progressOf(progress);
  done = true;
  watch.join();
  f.due = long(f.genSeconds * 60);
  f.encoded = frame1 - frame0;
  f.endBehind = long((f.genSeconds - (out1 - out0)) * 60);
  stopLive.request_stop();
  live.join();
  return f;
}

}  // namespace

int main() {
  const double len = bench::envDouble("BRIVO_HL_LIVE_SECONDS", 12);
  const std::string quality = bench::envText("BRIVO_HL_LIVE_QUALITY", "haute");
  const std::string preset = bench::envText("BRIVO_HL_LIVE_PRESET", "veryfast");
  const fs::path dir = fs::temp_directory_path() / "brivo_hl_live_bench";
  fs::create_directories(dir);
  const fs::path seg = dir / "seg.flv";
  bench::SourceClip clip;
  clip.seconds = len;
  clip.videoExtra = {"-bf", "2"};
  if (auto e = bench::encodeSourceClip(clip, seg); !e.empty()) {
    fmt::print(stderr, "source: {}\n", e);
    return 1;
  }
  std::vector<highlights::Play> plays;
  for (int i = 0; i < 3; ++i) {
    highlights::Play p;
    p.round = 3 + i;
    p.label = "TRIPLE";
    p.name = "Streamer";
    p.segment = seg;
    p.offsets = {2, 3, 8};
    p.dur = len;
    plays.push_back(p);
  }
  fmt::print(
      "live 1080p60 x264 {} beside a 3-play generation (quality {}, segment {:.0f} s), "
      "{} CPUs usable\n",
      preset, quality, len, std::thread::hardware_concurrency());
  for (bool after : {false, true}) {
    auto log = std::make_shared<MemoryLogger>();
    relay::FFmpegTool ff({}, log);
    const Figures f = run(ff, dir, plays, after, quality, preset);
    fmt::print(
        "{:>6}: generation {:.1f} s; live encoder {} frames of {} due ({:.1f} fps), behind real "
        "time by {} frames at worst, {} at the end\n",
        after ? "after" : "before", f.genSeconds, f.encoded, f.due, f.encoded / f.genSeconds,
        f.maxBehind, f.endBehind);
  }
  return 0;
}
