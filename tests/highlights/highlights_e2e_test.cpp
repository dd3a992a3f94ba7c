// The whole path on real peers: ffmpeg publishes a generated 1080p60 stream
// into Brivo's relay (nginx-rtmp receiving as Twitch), a game-state poster
// sends a kill sequence to the HUD server, the tracker reads the HUD's state
// as the detection task does; the captured FLV and the rendered MP4 decode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/files.h"
#include "e2e_support.h"
#include "highlights/render.h"
#include "highlights/ring.h"
#include "highlights/tracker.h"
#include "hl_support.h"
#include "hud/hud.h"
#include "hud/server.h"
#include "support/http_request.h"
#include "support/testsupport.h"

namespace brivo::highlights {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "e2eToken";
const std::string kSteam = "76561198000000001";

// Builds one game-state post. The token equals the one given to the Hud, and provider and player
// share one steamid. The round goes out as given: the test posts 3 and expects the captured play
// to say 4.
std::string gsi(int kills, int round) {
  json d = {{"auth", {{"token", kToken}}},
            {"provider", {{"steamid", kSteam}}},
            {"map", {{"round", round}, {"phase", "live"}}},
            {"player",
             {{"steamid", kSteam},
              {"name", "Streamer"},
              {"state", {{"round_kills", kills}, {"round_killhs", 2}, {"round_totaldmg", 312}}}}}};
  return d.dump();
}

TEST(HighlightsE2E, RelayedStreamAndGsiKillsGiveASegmentAndAClip) {
  test::TempDir dir;
  const fs::path src = dir / "in.flv";
  ASSERT_TRUE(test::makeTestFlv(src, 20, 120, "testsrc2=size=1920x1080:rate=60"));

  test::FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  Config cfg = defaultConfig();
  cfg.twitchAddr = fmt::format("127.0.0.1:{}", tw.port());
  cfg.twitchApp = "app";
  cfg.streamKey = "test";
  // One ring joins both halves of the test: the relay holds it through deps, while the tracker
  // gets a raw pointer, so this shared_ptr has to outlive the tracker.
  auto ring = std::make_shared<PacketRing>();
  relay::RelayDeps deps;
  deps.ring = ring;
  test::BrivoRelay relay(cfg, deps);
  relay.status().stHighlightsEnabled = true;

  // The HUD server receiving the game's posts.
  auto log = std::make_shared<MemoryLogger>();
  hud::Hud hud(kToken, log);
  hud::HudServerOptions ho;
  ho.hudDir = dir / "hud";
  ASSERT_TRUE(makeDirs(ho.hudDir));
  web::Routes routes;
  hud::registerHudRoutes(routes, hud, ho);
  // Port 0 lets the system pick a free port, so the real number can be read only after start().
  auto server = hud::makeHudServer(std::move(routes), 0, log, ho);
  ASSERT_TRUE(server->start());
  const int hudPort = server->port();
  ASSERT_TRUE(test::waitForPort(hudPort, 10s));

  SystemClock clock;
  Tracker tracker(TrackerDeps{ring.get(), dir / "highlights", &clock, log});
  std::atomic<bool> stop{false};
  std::thread detection([&] {
    while (!stop) {
      if (auto st = hud.state()) tracker.detect(*st, true);
      std::this_thread::sleep_for(120ms);
    }
  });

  test::Child pub = test::publishFile(src, relay.url(), dir / "ffmpeg.log");
  // Kills are posted only once media has reached the ring, because a segment is cut from packets
  // already buffered.
  ASSERT_TRUE(test::eventually([&] { return ring->packets() > 300; }, 30s))
      << test::readText(dir / "ffmpeg.log");
  // Three kills a second apart, some seconds into the stream.
  auto post = [&](int kills) {
    auto a = test::httpRequest(hudPort, "POST", "/", gsi(kills, 3),
                               {{"Content-Type", "application/json"}});
    // ASSERT returns from this lambda alone, not from the test; here it keeps a failed request
    // from being dereferenced on the next line.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  };
  // A zero-kill state comes first, so the later posts are rises from a known count.
  post(0);
  std::this_thread::sleep_for(3s);
  // Each count stays current for at least 1 s while the detection thread polls about every 120 ms,
  // so 1, 2 and 3 are each seen and give three offsets.
  for (int k = 1; k <= 3; ++k) {
    post(k);
    std::this_thread::sleep_for(1s);
  }
  // The result is stored, not asserted at once: a failed ASSERT would return while the thread is
  // still joinable, and destroying it then ends the whole process.
  const bool captured = test::eventually([&] { return tracker.count() == 1; }, 30s);
  stop = true;
  detection.join();
  ASSERT_TRUE(captured);
  pub.wait(60s);

  Play play = tracker.plays()[0];
  EXPECT_EQ(play.label, "TRIPLE");
  EXPECT_EQ(play.round, 4);
  ASSERT_EQ(play.offsets.size(), 3u);
  EXPECT_EQ(test::decodeErrors(play.segment), "");
  auto dts = test::probeDts(play.segment, "v:0");
  // At 60 frames a second this asks for more than 5 s of video, 300 packets.
  ASSERT_GT(dts.size(), 60u * 5);
  // Equal neighbours pass; only a step backwards in decode time fails.
  for (size_t i = 1; i < dts.size(); ++i) ASSERT_LE(dts[i - 1], dts[i]) << i;
  EXPECT_NEAR(test::probeDuration(play.segment), play.dur, 0.2);

  relay::FFmpegOptions fo;
  fo.dataDir = dir.path();
  relay::FFmpegTool ff(fo, log);
  cfg.hlQuality = "standard";
  Renderer r(ff, renderStyleFrom(cfg, 60));
  // The card has to exist before renderPlay, which takes its path as an input.
  ASSERT_TRUE(r.makeCard(dir / "highlights" / "badge_1.png", play));
  auto out = dir / "highlights" / "play_1.mp4";
  auto st = r.renderPlay(1280, 720, dir / "highlights" / "badge_1.png", out, play);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(test::decodeErrors(out), "");
  double kept = 0;
  // A piece lasts its source length divided by its speed: 4 s at 2.5x adds 1.6 s to the expected
  // clip.
  for (auto& s : gapPlan(play.offsets, play.dur)) kept += (s.e - s.s) / s.speed;
  EXPECT_NEAR(test::probeDuration(out), kept, 0.2);
  server->stop();
}

}  // namespace
}  // namespace brivo::highlights
