// Dump through real peers: a 60 fps clip whose frames carry their number is
// published into Brivo with a 20 s delay, 5 s are dumped 40 s in, and the
// recording nginx-rtmp made is decoded back to frame numbers.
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

constexpr int kSeconds = 46;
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

TEST(RelayDumpE2E, DumpedFramesNeverAirTheFillerTakesTheirPlaceAndLiveResumes) {
  TempDir tmp;
  ASSERT_TRUE(makeBarcodeFlv(tmp / "bars.flv", kSeconds));
  ASSERT_TRUE(makeTestFlv(tmp / "filler.flv", 1, 30, "smptebars=size=320x240:rate=30"));
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  Config cfg = defaultConfig();
  cfg.twitchAddr = fmt::format("127.0.0.1:{}", tw.port());
  cfg.twitchApp = "app";
  cfg.streamKey = "test";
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

  ASSERT_EQ(pub.wait(60s), 0) << readText(tmp / "pub.log");
  ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s));
  ASSERT_TRUE(b.waitAired(60s));
  ASSERT_TRUE(tw.waitLogCount("disconnect", probes + 1, 30s)) << tw.log();

  const auto rec = tw.recording("test");
  auto shown = readFrameNumbers(rec);
  for (std::size_t i = 0; i < shown.size(); ++i)
    ASSERT_FALSE(shown[i] >= firstGone && shown[i] <= lastGone)
        << "dumped frame " << shown[i] << " aired (#" << i << ")";
  // Live before the dump, filler in the gap, live after it to the last frame.
  std::size_t lastBefore = shown.size(), firstAfter = shown.size();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] >= 0 && shown[i] < firstGone) lastBefore = i;
    if (shown[i] > lastGone && firstAfter == shown.size()) firstAfter = i;
  }
  ASSERT_LT(lastBefore, shown.size());
  ASSERT_LT(firstAfter, shown.size());
  ASSERT_LT(lastBefore, firstAfter);
  const auto fillerFrames = std::count(shown.begin() + lastBefore, shown.begin() + firstAfter, -1);
  EXPECT_GE(fillerFrames, 4 * 30) << "about 5 s of 30 fps filler fill the gap";
  EXPECT_EQ(shown.back(), kFrames - 1);
  std::vector<int> live;
  for (int n : shown)
    if (n >= 0) live.push_back(n);
  for (std::size_t i = 1; i < live.size(); ++i) ASSERT_GT(live[i], live[i - 1]) << i;
  // Every other frame aired: from the first keyframe of the publish to the
  // dumped span (less a second: arrival leads the timestamps a little),
  // and from the keyframe live resumed on.
  std::set<int> aired(live.begin(), live.end());
  for (int n = live.front(); n < kFrames; ++n)
    if (n < firstGone - 60 || n >= shown[firstAfter])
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
