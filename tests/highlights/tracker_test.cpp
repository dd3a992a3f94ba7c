// Kill tracking on the game's state documents under a fake clock, capturing
// from a ring fed with a real encoded stream.
#include "highlights/tracker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "hl_support.h"
#include "relay/buffer.h"
#include "support/testsupport.h"

namespace brivo::highlights {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kMe = "76561198000000001", kOther = "76561198000000002";

json doc(const std::string& provider, const std::string& player, int kills, int round = 4) {
  return json{
      {"provider", {{"steamid", provider}}},
      {"map", {{"round", round}, {"phase", "live"}}},
      {"player",
       {{"steamid", player},
        {"name", "Zyw'oo é"},
        {"state", {{"round_kills", kills}, {"round_killhs", 1}, {"round_totaldmg", 300}}}}}};
}

// The stream starts at the fake clock's "now"; kills are placed at seconds
// from that start.
class TrackerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    src_ = new test::TempDir();
    ASSERT_TRUE(test::makeTestFlv(*src_ / "src.flv", 30, 45));
  }
  static void TearDownTestSuite() { delete src_; }
  void SetUp() override {
    start_ = clock_.now();
    for (auto& p : test::packetsOf(*src_ / "src.flv", start_)) {
      ring_.push(p);
      all_.push_back(p);
    }
    log_ = std::make_shared<MemoryLogger>();
    tracker_ = std::make_unique<Tracker>(TrackerDeps{&ring_, dir_ / "highlights", &clock_, log_});
  }
  // Moves the clock to `sec` after the stream's start and posts `d`.
  void post(double sec, const json& d, bool mineOnly = true) {
    clock_.advance(
        start_ +
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sec)) -
        clock_.now());
    tracker_->detect(d, mineOnly);
  }
  // The packet the capture should start with: the last keyframe at or
  // before `sec`, else the stream's first keyframe.
  TimePoint keyframeAtOrBefore(double sec) {
    TimePoint at = start_ + milliseconds(static_cast<long>(sec * 1000)), best{}, first{};
    for (auto& p : all_) {
      if (!relay::isVideoKeyframe(*p)) continue;
      if (first == TimePoint{}) first = p->recvAt;
      if (p->recvAt <= at) best = p->recvAt;
    }
    return best == TimePoint{} ? first : best;
  }
  TimePoint lastPacketAtOrBefore(double sec) {
    TimePoint at = start_ + milliseconds(static_cast<long>(sec * 1000)), best{};
    for (auto& p : all_)
      if (p->recvAt <= at) best = p->recvAt;
    return best;
  }
  static double secs(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
  }

  static test::TempDir* src_;
  test::TempDir dir_;
  FakeClock clock_;
  TimePoint start_;
  PacketRing ring_;
  std::vector<media::PacketPtr> all_;
  std::shared_ptr<MemoryLogger> log_;
  std::unique_ptr<Tracker> tracker_;
};
test::TempDir* TrackerTest::src_ = nullptr;

TEST_F(TrackerTest, ThreeKillsThenSilenceCaptureATripleSevenSecondsLater) {
  post(10, doc(kMe, kMe, 1));
  post(12, doc(kMe, kMe, 2));
  post(15, doc(kMe, kMe, 3));
  post(21.9, doc(kMe, kMe, 3));
  EXPECT_EQ(tracker_->count(), 0u);
  post(22, doc(kMe, kMe, 3));
  auto plays = tracker_->plays();
  ASSERT_EQ(plays.size(), 1u);
  const Play& p = plays[0];
  EXPECT_EQ(p.label, "TRIPLE");
  EXPECT_EQ(p.round, 5);
  EXPECT_EQ(p.name, "Zyw'oo é");
  EXPECT_EQ(p.hs, 1);
  EXPECT_EQ(p.dmg, 300);
  // Window: from the last keyframe at or before 8 s to the last packet at or
  // before 18 s.
  const TimePoint base = keyframeAtOrBefore(8);
  ASSERT_NE(base, TimePoint{});
  ASSERT_EQ(p.offsets.size(), 3u);
  const double kills[] = {10, 12, 15};
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(p.offsets[i], secs(start_ + seconds(static_cast<int>(kills[i])) - base), 1e-9);
  EXPECT_NEAR(p.dur, secs(lastPacketAtOrBefore(18) - base), 1e-9);
  EXPECT_TRUE(fs::exists(p.segment));
  EXPECT_EQ(p.segment.parent_path(), dir_ / "highlights");
  EXPECT_TRUE(p.segment.filename().string().starts_with("seg_r5_"));
  EXPECT_EQ(test::decodeErrors(p.segment), "");
  EXPECT_NEAR(test::probeDuration(p.segment), p.dur, 0.1);
}

TEST_F(TrackerTest, AFourthKillAfterACapturedTripleGivesAQuadraCoveringAllFour) {
  post(2, doc(kMe, kMe, 3));  // 0 -> 3 between two documents
  post(9, doc(kMe, kMe, 3));
  ASSERT_EQ(tracker_->count(), 1u);
  EXPECT_EQ(tracker_->plays()[0].offsets.size(), 3u);
  EXPECT_EQ(tracker_->plays()[0].offsets[0], tracker_->plays()[0].offsets[2]);
  post(19, doc(kMe, kMe, 4));
  post(25.5, doc(kMe, kMe, 4));
  EXPECT_EQ(tracker_->count(), 1u);
  post(26, doc(kMe, kMe, 4));
  auto plays = tracker_->plays();
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[1].label, "QUADRA");
  ASSERT_EQ(plays[1].offsets.size(), 4u);
  const TimePoint base = keyframeAtOrBefore(0);
  EXPECT_NEAR(plays[1].offsets[3], secs(start_ + seconds(19) - base), 1e-9);
  EXPECT_NEAR(plays[1].offsets[0], secs(start_ + seconds(2) - base), 1e-9);
}

// A publisher catching up after a stall sends its stream faster than it
// plays: places in the clip follow the stream's timeline, not arrival times.
TEST_F(TrackerTest, PlacesFollowTheStreamWhenItArrivesFasterThanItPlays) {
  PacketRing fast;
  for (auto& p : all_) {
    auto q = std::make_shared<media::Packet>(*p);
    q->recvAt = start_ + milliseconds(q->timestamp * 4 / 5);  // 1.25x real time
    fast.push(q);
  }
  Tracker t(TrackerDeps{&fast, dir_ / "fast", &clock_, log_});
  auto at = [&](double sec, int kills) {
    clock_.advance(start_ + milliseconds(static_cast<long>(sec * 1000)) - clock_.now());
    t.detect(doc(kMe, kMe, kills), true);
  };
  at(10, 1);  // stream time 12.5 s
  at(12, 2);  // 15 s
  at(14, 3);  // 17.5 s
  at(15, 0);  // round over: captured at once
  ASSERT_EQ(t.count(), 1u);
  const Play p = t.plays()[0];
  ASSERT_EQ(p.offsets.size(), 3u);
  // Kills 2.5 s of stream apart, and the clip as long as the segment written.
  EXPECT_NEAR(p.offsets[1] - p.offsets[0], 2.5, 0.05);
  EXPECT_NEAR(p.offsets[2] - p.offsets[1], 2.5, 0.05);
  EXPECT_NEAR(test::probeDuration(p.segment), p.dur, 0.1);
  EXPECT_GT(p.offsets[0], 0.0);
  EXPECT_LE(p.offsets[2], p.dur);
}

TEST_F(TrackerTest, WhoseKillsCount) {
  struct Case {
    std::string provider, player;
    bool mineOnly;
    size_t plays;
  } cases[] = {
      {kMe, kOther, true, 0},   // spectating someone else
      {kMe, kMe, true, 1},      // the streamer
      {kMe, kOther, false, 1},  // whoever the game shows, when asked
      {"", kOther, true, 1},    // no provider to compare with
  };
  for (const auto& c : cases) {
    tracker_->resetMatch();
    post(1, doc(c.provider, c.player, 0));
    post(3, doc(c.provider, c.player, 3), c.mineOnly);
    // The round ends before seven quiet seconds: captured at once.
    post(5, doc(c.provider, c.player, 0), c.mineOnly);
    EXPECT_EQ(tracker_->count(), c.plays) << c.player << " " << c.mineOnly;
  }
  EXPECT_EQ(tracker_->plays()[0].round, 5);
}

TEST_F(TrackerTest, MatchResetKeepsFilesARenderHolds) {
  post(2, doc(kMe, kMe, 3));
  post(4, doc(kMe, kMe, 0));
  post(6, doc(kMe, kMe, 5));
  post(8, doc(kMe, kMe, 0));
  auto plays = tracker_->plays();
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[1].label, "ACE");
  const fs::path other = dir_ / "highlights" / "notes.txt";
  test::writeText(other, "x");
  {
    auto held = tracker_->hold({plays[0].segment});
    tracker_->resetMatch();
    EXPECT_EQ(tracker_->count(), 0u);
    EXPECT_TRUE(fs::exists(plays[0].segment));
    EXPECT_FALSE(fs::exists(plays[1].segment));
  }
  tracker_->resetMatch();
  EXPECT_FALSE(fs::exists(plays[0].segment));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(TrackerTest, NothingInTheRingIsAWarningNotAPlay) {
  PacketRing empty;
  Tracker t(TrackerDeps{&empty, dir_ / "highlights", &clock_, log_});
  t.onPlayerKills(kMe, "a", 3, 0, 0, clock_.now());
  t.tick(clock_.now() + seconds(7));
  EXPECT_EQ(t.count(), 0u);
  EXPECT_TRUE(log_->contains("rien à capturer"));
}

}  // namespace
}  // namespace brivo::highlights
