// Which source frames viewers get: a 60 fps clip with B-frames carries each
// frame's number as a barcode; it is published into Brivo's relay, the
// ingest (nginx-rtmp, or ffmpeg's own RTMP listener) records what it gets,
// and the recording is decoded back to frame numbers in the order a player
// shows them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e_support.h"
#include "relay/filler_clip.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kFrames = 720;  // 12 s at 60 fps

std::string logText(const MemoryLogger& log) {
  std::string s;
  for (const auto& l : log.lines()) s += l.msg + "\n";
  return s;
}

Config relayConfig(int twitchPort) {
  Config c = defaultConfig();
  c.twitchAddr = fmt::format("127.0.0.1:{}", twitchPort);
  c.twitchApp = "app";
  c.streamKey = "test";
  return c;
}

// Frames shown for the first time come in the clip's order: nothing is
// shown ahead of what aired (a replay shows again only frames already seen).
void expectFirstShowingsInOrder(const std::vector<int>& shown) {
  std::set<int> seen;
  int last = -1;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const int n = shown[i];
    if (n < 0 || !seen.insert(n).second) continue;
    ASSERT_GT(n, last) << "frame " << n << " first shown after frame " << last << " (#" << i << ")";
    last = n;
  }
}

void expectStrictlyIncreasing(const std::vector<long>& v, const char* what) {
  for (std::size_t i = 1; i < v.size(); ++i) ASSERT_GT(v[i], v[i - 1]) << what << " at #" << i;
}

class RelayFramesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    ASSERT_TRUE(makeBarcodeFlv(*media_ / "bars.flv", kFrames / 60.0));
    ASSERT_TRUE(makeTestFlv(*media_ / "filler.flv", 1, 30, "smptebars=size=320x240:rate=30"));
    auto n = readFrameNumbers(*media_ / "bars.flv");
    ASSERT_EQ(n.size(), std::size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(n[i], i) << "the clip's own barcode";
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  Child publish(BrivoRelay& b) {
    return publishFile(*media_ / "bars.flv", b.url(), tmp_ / "pub.log");
  }
  // The publisher ends, Brivo airs the tail and nginx closes the recording.
  void finish(Child& pub, BrivoRelay& b, FakeTwitch& tw) {
    const int probes = tw.logCount("disconnect");  // waitForPort's own connections
    ASSERT_EQ(pub.wait(60s), 0) << readText(tmp_ / "pub.log");
    ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s));
    ASSERT_TRUE(b.waitAired(60s));
    ASSERT_TRUE(tw.waitLogCount("disconnect", probes + 1, 30s)) << tw.log();
  }
  static TempDir* media_;
  TempDir tmp_;
};
TempDir* RelayFramesE2E::media_ = nullptr;

// A held delay when OBS stops: the last seconds in the queue still air, to
// the last frame, in order; with both ingests.
TEST_F(RelayFramesE2E, TheTailAirsAfterOBSStops) {
  for (bool ffmpegIngest : {false, true}) {
    SCOPED_TRACE(ffmpegIngest ? "ffmpeg -listen" : "nginx-rtmp");
    std::optional<FakeTwitch> tw;
    std::optional<FfmpegIngest> ff;
    fs::path rec;
    int port = 0;
    if (ffmpegIngest) {
      ff.emplace(tmp_ / "ffmpeg-ingest.flv");
      ASSERT_TRUE(ff->ok()) << ff->log();
      port = ff->port();
      rec = tmp_ / "ffmpeg-ingest.flv";
    } else {
      tw.emplace();
      ASSERT_TRUE(tw->ok()) << tw->log();
      port = tw->port();
      rec = tw->recording("test");
    }
    BrivoRelay b(relayConfig(port));
    b.status().delayNs = 3'000'000'000;
    Child pub = publish(b);
    if (ffmpegIngest) {
      ASSERT_EQ(pub.wait(60s), 0) << readText(tmp_ / "pub.log");
      ASSERT_TRUE(b.waitAired(60s));
      ASSERT_EQ(ff->wait(30s), 0) << ff->log();
    } else {
      finish(pub, b, *tw);
    }
    EXPECT_EQ(b.status().framesReceived.load(), kFrames);
    EXPECT_EQ(b.status().framesAired.load(), kFrames);
    auto shown = readFrameNumbers(rec);
    ASSERT_EQ(shown.size(), std::size_t(kFrames)) << logText(*b.log());
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(shown[i], i);
    expectStrictlyIncreasing(probeFramePts(rec), "presentation time");
  }
}

// Delay 2 s, raised to 6 s with the replay: the loop shows only what
// viewers already saw, then live goes on from where it was.
TEST_F(RelayFramesE2E, ReplayNeverShowsAFrameThatDidNotAir) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  Config cfg = relayConfig(tw.port());
  cfg.transitionUp = "replay";
  cfg.replayWindowSec = 5;
  BrivoRelay b(cfg);
  b.status().delayNs = 2'000'000'000;
  Child pub = publish(b);
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s)) << readText(tmp_ / "pub.log");
  ASSERT_TRUE(b.waitFramesAired(180, 20s));  // 3 s aired: the window has something to replay
  requestDelay(b.status(), 6);
  ASSERT_TRUE(b.waitLog(">>> Replay activé : ", 10s));
  finish(pub, b, tw);
  auto shown = readFrameNumbers(tw.recording("test"));
  ASSERT_GT(shown.size(), std::size_t(kFrames));  // the loop shows some frames twice
  expectFirstShowingsInOrder(shown);
  EXPECT_EQ(shown.back(), kFrames - 1);
  expectStrictlyIncreasing(probeFramePts(tw.recording("test")), "presentation time");
}

// A 4 s delay caught up at 200 %: the sound lasts as long as the picture
// and the frames keep their order.
TEST_F(RelayFramesE2E, CatchUpAudioMatchesThePicture) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  Config cfg = relayConfig(tw.port());
  cfg.transitionDown = "progressive";
  cfg.progressivePercent = 100;
  BrivoRelay b(cfg);
  Child pub = publish(b);
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s)) << readText(tmp_ / "pub.log");
  ASSERT_TRUE(b.waitFramesAired(120, 20s));
  requestDelay(b.status(), 4);
  // Held: live goes on 4 s behind, a second of it aired.
  const std::int64_t asked = b.status().framesReceived.load();
  ASSERT_TRUE(b.waitFramesAired(asked + 60, 20s));
  requestDelay(b.status(), 0);
  finish(pub, b, tw);
  const AvSpan s = probeAvSpan(tw.recording("test"));
  ASSERT_GT(s.video, 5.0);
  EXPECT_LT(s.video, 10.0) << "the 8 s caught up take 4 s of the timeline";
  EXPECT_NEAR(s.audio / s.video, 1.0, 0.03)
      << s.audio << " s of sound, " << s.video << " s of picture";
  auto shown = readFrameNumbers(tw.recording("test"));
  ASSERT_EQ(shown.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(shown[i], i);
  expectStrictlyIncreasing(probeFramePts(tw.recording("test")), "presentation time");
}

// The ingest goes away for 8 s with a 2 s delay: every frame published
// before it went still airs (on one connection or the other).
TEST_F(RelayFramesE2E, AnOutageLosesNoFramePublishedBeforeIt) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  BrivoRelay b(relayConfig(tw.port()));
  b.status().delayNs = 2'000'000'000;
  Child pub = publish(b);
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s)) << readText(tmp_ / "pub.log");
  ASSERT_TRUE(b.waitFramesAired(60, 20s));
  // Everything Brivo took in up to here was published before the cut.
  const std::int64_t received = b.status().framesReceived.load();
  tw.stop();
  ASSERT_TRUE(b.waitLog("Écriture vers Twitch échouée : ", 15s));
  fs::copy_file(tw.recording("test"), tmp_ / "before.flv");
  // 8 s of stream go by with the ingest away.
  ASSERT_TRUE(b.waitFramesReceived(received + 8 * 60, 20s));
  ASSERT_TRUE(tw.start()) << tw.log();
  ASSERT_TRUE(b.waitLog(">>> Flux Twitch rétabli", 40s));
  finish(pub, b, tw);
  std::set<int> aired;
  for (int n : readFrameNumbers(tmp_ / "before.flv")) aired.insert(n);
  for (int n : readFrameNumbers(tw.recording("test"))) aired.insert(n);
  // Received before the cut, in decoding order: every frame shown before
  // those B-frames may still wait for.
  const int before = int(received) - 4;
  ASSERT_GT(before, 120);
  for (int i = 0; i < before; ++i) ASSERT_TRUE(aired.count(i)) << "frame " << i << " never aired";
  expectFirstShowingsInOrder(readFrameNumbers(tw.recording("test")));
}

// OBS starts while the ingest is down: the publish is taken, and the stream
// reaches the ingest once it is up.
TEST_F(RelayFramesE2E, APublishWithTheIngestDownReachesItOnceUp) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  tw.stop();
  BrivoRelay b(relayConfig(tw.port()));
  Child pub = publish(b);
  ASSERT_TRUE(b.waitLog("Flux d'OBS accepté", 20s)) << readText(tmp_ / "pub.log");
  EXPECT_TRUE(b.status().stOBSConnected.load());
  EXPECT_FALSE(b.status().relayErr().empty());
  ASSERT_TRUE(b.waitFramesReceived(180, 20s));  // 3 s kept for the ingest
  EXPECT_EQ(b.status().framesAired.load(), 0);
  ASSERT_TRUE(tw.start()) << tw.log();
  ASSERT_TRUE(b.waitLog(">>> Flux Twitch rétabli", 40s));
  finish(pub, b, tw);
  EXPECT_TRUE(b.status().relayErr().empty());
  auto shown = readFrameNumbers(tw.recording("test"));
  ASSERT_GT(shown.size(), 60u);
  expectFirstShowingsInOrder(shown);
  EXPECT_EQ(shown.back(), kFrames - 1);
}

// Filler in, live back, a jump cut: the decoder shows every frame after the
// one before (B-frames shown in order across each switch).
TEST_F(RelayFramesE2E, DisplayOrderHoldsAcrossSwitches) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  BrivoRelay b(relayConfig(tw.port()));
  auto filler = relay::parseFLVFile(*media_ / "filler.flv");
  ASSERT_TRUE(filler.ok()) << filler.error().message();
  b.status().activeFiller.store(std::make_shared<const relay::Filler>(std::move(*filler)));
  b.status().stFillerEnabled = true;
  Child pub = publish(b);
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s)) << readText(tmp_ / "pub.log");
  ASSERT_TRUE(b.waitFramesAired(120, 20s));
  requestDelay(b.status(), 3);
  ASSERT_TRUE(b.waitLog(">>> Retour au flux live (différé établi).", 15s));
  ASSERT_TRUE(b.waitFramesAired(b.status().framesAired.load() + 120, 20s));
  requestDelay(b.status(), 0);
  finish(pub, b, tw);
  expectStrictlyIncreasing(probeFramePts(tw.recording("test")), "presentation time");
  auto shown = readFrameNumbers(tw.recording("test"));
  std::vector<int> live;
  for (int n : shown)
    if (n >= 0) live.push_back(n);
  ASSERT_GT(live.size(), 200u);
  for (std::size_t i = 1; i < live.size(); ++i) ASSERT_GT(live[i], live[i - 1]) << i;
  EXPECT_GT(shown.size() - live.size(), 30u) << "the filler played";
}

}  // namespace
}  // namespace brivo::test
