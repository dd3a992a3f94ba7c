// Dump through real peers: a 60 fps clip whose frames carry their number is
// published into Brivo with a 20 s delay, 5 s are dumped 40 s in, the delay
// is raised with the replay once live is back, and the recording nginx-rtmp
// made is decoded back to frame numbers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "e2e_support.h"
#include "relay/filler_clip.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSeconds = 70;  // still publishing when the replay is raised (about 63 s in)
constexpr int kFrames = kSeconds * 60;

// Stands in for the highlights ring: keeps what the buffer gives it, less
// what a dump takes back, and the newest video timestamp received.
class KeepingRing : public relay::HighlightRing {
 public:
  void push(const media::PacketPtr& p) override {
    std::lock_guard lk(mu_);
    kept_.insert(p);
    if (p->kind == media::PacketKind::video)
      newestVideoTs_ = std::max(newestVideoTs_, p->timestamp);
  }
  void erase(std::span<const media::PacketPtr> ps) override {
    std::lock_guard lk(mu_);
    for (const auto& p : ps) kept_.erase(p);
  }
  std::uint32_t newestVideoTs() const {
    std::lock_guard lk(mu_);
    return newestVideoTs_;
  }
  // Video timestamps (ms) kept.
  std::vector<std::uint32_t> videoTimestamps() const {
    std::lock_guard lk(mu_);
    std::vector<std::uint32_t> v;
    for (const auto& p : kept_)
      if (p->kind == media::PacketKind::video) v.push_back(p->timestamp);
    return v;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::set<media::PacketPtr> kept_;
  std::uint32_t newestVideoTs_ = 0;
};

// The frames shown, as runs: "0-2099 filler×151 2520-2580 …".
std::string runsOf(const std::vector<int>& shown) {
  std::string s;
  for (std::size_t i = 0; i < shown.size();) {
    std::size_t j = i + 1;
    if (shown[i] < 0) {
      while (j < shown.size() && shown[j] < 0) ++j;
      s += fmt::format("filler×{} ", j - i);
    } else {
      while (j < shown.size() && shown[j] == shown[j - 1] + 1) ++j;
      s += fmt::format("{}-{} ", shown[i], shown[j - 1]);
    }
    i = j;
  }
  return s;
}

TEST(RelayDumpE2E, DumpedFramesNeverAirNorComeBackInAReplay) {
  TempDir tmp;
  ASSERT_TRUE(makeBarcodeFlv(tmp / "bars.flv", kSeconds));
  ASSERT_TRUE(makeTestFlv(tmp / "filler.flv", 1, 30, "smptebars=size=320x240:rate=30"));
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  Config cfg = defaultConfig();
  cfg.twitchAddr = fmt::format("127.0.0.1:{}", tw.port());
  cfg.twitchApp = "app";
  cfg.streamKey = "test";
  cfg.replayWindowSec = 10;
  auto ring = std::make_shared<KeepingRing>();
  relay::RelayDeps extra;
  extra.ring = ring;
  BrivoRelay b(cfg, extra);
  auto filler = relay::parseFLVFile(tmp / "filler.flv");
  ASSERT_TRUE(filler.ok()) << filler.error().message();
  b.status().activeFiller.store(std::make_shared<const relay::Filler>(std::move(*filler)));
  b.status().stFillerEnabled = true;
  b.status().stHighlightsEnabled = true;
  requestDelay(b.status(), 20);

  const int probes = tw.logCount("disconnect");  // waitForPort's own connections
  Child pub = publishFile(tmp / "bars.flv", b.url(), tmp / "pub.log");
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s)) << readText(tmp / "pub.log");
  // Stream time 40 s reached: the newest frame received is about frame 2400.
  ASSERT_TRUE(eventually([&] { return ring->newestVideoTs() >= 40000; }, 60s));
  const std::uint32_t at = ring->newestVideoTs();
  auto done = requestDump(b.status(), 5);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_NEAR(double(done->dumpedMs), 5000, 100);
  EXPECT_EQ(b.status().dumpedTotalMs.load(), done->dumpedMs);
  // Frames that arrived in the 5 s before the dump, with 0.5 s either side
  // for the publisher's pace.
  const int firstGone = int((at - 5000 + 500) * 60 / 1000), lastGone = int((at - 500) * 60 / 1000);
  for (std::uint32_t ts : ring->videoTimestamps())
    ASSERT_FALSE(ts * 60 / 1000 >= std::uint32_t(firstGone) &&
                 ts * 60 / 1000 <= std::uint32_t(lastGone))
        << "frame at " << ts << " ms dumped but kept for highlights";

  // The filler fills the hole; once live is back (a second of it aired),
  // the delay goes up by 5 s with the replay: its last 10 s of what aired
  // span the hole.
  // (the first one filled the delay at the start)
  ASSERT_TRUE(b.waitLog(">>> Filler activé (montée en différé).", 30s, 2));
  const std::int64_t airedBeforeHole = b.status().framesAired.load();
  Config withReplay = b.config().get();
  withReplay.transitionUp = "replay";
  b.config().set(withReplay);
  ASSERT_TRUE(b.waitFramesAired(airedBeforeHole + 60, 30s));
  ASSERT_TRUE(pub.running()) << "the clip ended before the replay";
  requestDelay(b.status(), 25);
  ASSERT_TRUE(b.waitLog(">>> Replay activé : ", 10s));

  ASSERT_EQ(pub.wait(60s), 0) << readText(tmp / "pub.log");
  ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s));
  ASSERT_TRUE(b.waitAired(60s));
  ASSERT_TRUE(tw.waitLogCount("disconnect", probes + 1, 30s)) << tw.log();

  const auto rec = tw.recording("test");
  auto shown = readFrameNumbers(rec);
  SCOPED_TRACE("shown: " + runsOf(shown));
  for (std::size_t i = 0; i < shown.size(); ++i)
    ASSERT_FALSE(shown[i] >= firstGone && shown[i] <= lastGone)
        << "dumped frame " << shown[i] << " aired (#" << i << ")";
  // The replay: the frames shown a second time (a first showing never comes
  // ahead of what aired).
  std::size_t replayFrom = shown.size();
  std::vector<int> replayed;
  int newest = -1;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] < 0) continue;
    if (shown[i] <= newest) {
      replayFrom = std::min(replayFrom, i);
      replayed.push_back(shown[i]);
    }
    newest = std::max(newest, shown[i]);
  }
  ASSERT_FALSE(replayed.empty()) << "no replay in the recording";
  EXPECT_TRUE(std::any_of(replayed.begin(), replayed.end(), [&](int n) { return n < firstGone; }) &&
              std::any_of(replayed.begin(), replayed.end(), [&](int n) { return n > lastGone; }))
      << "the replay shows what aired on both sides of the hole, one after the other";
  // Before the replay: live before the dump, filler in the gap, live after it.
  std::size_t lastBefore = replayFrom, firstAfter = replayFrom;
  for (std::size_t i = 0; i < replayFrom; ++i) {
    if (shown[i] >= 0 && shown[i] < firstGone) lastBefore = i;
    if (shown[i] > lastGone && firstAfter == replayFrom) firstAfter = i;
  }
  ASSERT_LT(lastBefore, replayFrom);
  ASSERT_LT(firstAfter, replayFrom);
  ASSERT_LT(lastBefore, firstAfter);
  const auto fillerFrames = std::count(shown.begin() + lastBefore, shown.begin() + firstAfter, -1);
  EXPECT_GE(fillerFrames, 4 * 30) << "about 5 s of 30 fps filler fill the gap";
  EXPECT_EQ(shown.back(), kFrames - 1);
  // After the replay, live goes on from a keyframe (at most a GOP later).
  const int newestBeforeReplay = *std::max_element(shown.begin(), shown.begin() + replayFrom);
  std::size_t resumed = replayFrom;
  while (resumed < shown.size() && shown[resumed] <= newestBeforeReplay) ++resumed;
  ASSERT_LT(resumed, shown.size());
  EXPECT_LE(shown[resumed] - newestBeforeReplay, 121);
  // Every other frame aired: from the first keyframe of the publish to the
  // dumped span (less a second: arrival leads the timestamps a little),
  // from the keyframe live resumed on to the replay (less the B-frames the
  // switch to it left out), and from the keyframe after the replay to the end.
  std::set<int> aired;
  for (int n : shown)
    if (n >= 0) aired.insert(n);
  for (int n = *aired.begin(); n < kFrames; ++n)
    if (n < firstGone - 60 || (n >= shown[firstAfter] && n < newestBeforeReplay - 4) ||
        n >= shown[resumed])
      ASSERT_TRUE(aired.count(n)) << "frame " << n << " kept but not aired";
  // Timestamps continuous (no step above a filler or source frame's spacing
  // plus the switch gap) and the decoder shows every frame after the last.
  auto dts = probeVideoTimestamps(rec);
  ASSERT_GT(dts.size(), std::size_t(kFrames / 2));
  for (std::size_t i = 1; i < dts.size(); ++i) {
    ASSERT_GE(dts[i], dts[i - 1]) << "timestamp went back at #" << i;
    ASSERT_LE(dts[i] - dts[i - 1], 120) << "timestamp jumped at #" << i;
  }
  auto pts = probeFramePts(rec);
  for (std::size_t i = 1; i < pts.size(); ++i) ASSERT_GT(pts[i], pts[i - 1]) << "pts at #" << i;
  EXPECT_TRUE(b.log()->contains(">>> Filler activé (montée en différé)."));
}

}  // namespace
}  // namespace brivo::test
