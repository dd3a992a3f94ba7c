#include "reels_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "hl_support.h"
#include "platform/process.h"

namespace brivo::test {

namespace fs = std::filesystem;
using nlohmann::json;

ReelBench::ReelBench(const fs::path& hlDir) {
  hl = hlDir.empty() ? dir / "highlights" : hlDir;
  Config c = defaultConfig();
  c.hlQuality = "standard";
  config.set(c);
  relay::FFmpegOptions fo;
  fo.dataDir = dir.path();
  fo.allowDownload = false;
  ff = std::make_unique<relay::FFmpegTool>(fo, log);
  tracker = std::make_unique<highlights::Tracker>(highlights::TrackerDeps{&ring, hl, &clock, log});
  maker = std::make_unique<highlights::ReelMaker>(
      highlights::ReelDeps{ff.get(), hl, dir / "hud", &config, &clock, tracker.get(), &tasks, log});
}

ReelBench::~ReelBench() { tasks.stop(); }

void ReelBench::capture(int round, const std::string& colour) {
  const fs::path src = dir / ("src_" + std::to_string(round) + ".flv");
  if (!fs::exists(src))
    EXPECT_TRUE(makeTestFlv(src, 3, 15, "color=c=" + colour + ":s=320x180:rate=30")) << colour;
  const auto base = clock.now();
  for (auto& p : packetsOf(src, base)) ring.push(p);
  const size_t before = tracker->count();
  auto doc = [&](int kills) {
    return json{
        {"provider", {{"steamid", "1"}}},
        {"map", {{"round", round - 1}, {"phase", "live"}}},
        {"player",
         {{"steamid", "1"},
          {"name", "Joueur"},
          {"state", {{"round_kills", kills}, {"round_killhs", 0}, {"round_totaldmg", 300}}}}}};
  };
  // Three kills at 1 s; the round ends at 2.5 s and captures the play.
  clock.advance(std::chrono::seconds(1));
  tracker->detect(doc(3), true);
  clock.advance(std::chrono::milliseconds(1500));
  tracker->detect(doc(0), true);
  EXPECT_EQ(tracker->count(), before + 1) << "round " << round;
  clock.advance(std::chrono::seconds(10));
}

RoutesBench::RoutesBench() {
  highlights::HighlightRouteDeps d;
  d.maker = bench.maker.get();
  d.tracker = bench.tracker.get();
  d.config = &bench.config;
  d.configPath = bench.dir / "config.json";
  d.cipher = &cipher;
  d.status = &status;
  d.opener = &folders;
  d.dataDir = bench.dir.path();
  d.hudDir = bench.dir / "hud";
  d.log = bench.log;
  highlights::registerHighlightRoutes(routes, d);
}
httplib::Result RoutesBench::post(const std::string& path, const std::string& body) {
  auto c = server.client();
  return c.Post(path, body, "application/json");
}
httplib::Result RoutesBench::get(const std::string& path) {
  auto c = server.client();
  return c.Get(path);
}
json RoutesBench::events(std::int64_t since) {
  auto r = get("/highlightbox/events?since=" + std::to_string(since));
  EXPECT_TRUE(r && r->status == 200);
  return r ? json::parse(r->body) : json();
}

std::array<int, 3> pixelAt(const fs::path& video, double sec, int x, int y) {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  auto r = platform::runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss",
                                 std::to_string(sec), "-i", video.string(), "-frames:v", "1", "-vf",
                                 "scale=32:18", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                o);
  if (!r || r->exitCode != 0 || r->output.size() < 32 * 18 * 3) return {-1, -1, -1};
  const size_t i = (size_t(y) * 32 + x) * 3;
  auto b = [&](size_t k) { return int(static_cast<unsigned char>(r->output[k])); };
  return {b(i), b(i + 1), b(i + 2)};
}

bool near(const std::array<int, 3>& c, int r, int g, int b, int tol) {
  return std::abs(c[0] - r) <= tol && std::abs(c[1] - g) <= tol && std::abs(c[2] - b) <= tol;
}

}  // namespace brivo::test
