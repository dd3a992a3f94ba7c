// The ring and the segment writer over a real encoded stream: what a window
// holds, what a new publish or new headers do, and what ffmpeg makes of the
// file written.
#include "highlights/ring.h"

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "highlights/segment.h"
#include "hl_support.h"
#include "media/flv.h"
#include "relay/buffer.h"
#include "support/testsupport.h"

namespace brivo::highlights {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const TimePoint kBase = TimePoint{} + std::chrono::hours(5);

// 12 s of 30 fps with a keyframe every 45 frames (1.5 s), and AAC.
class RingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ASSERT_TRUE(test::makeTestFlv(*dir_ / "src.flv", 12, 45));
  }
  static void TearDownTestSuite() { delete dir_; }
  std::vector<media::PacketPtr> packets(TimePoint base = kBase) {
    return test::packetsOf(*dir_ / "src.flv", base);
  }
  static test::TempDir* dir_;
};
test::TempDir* RingTest::dir_ = nullptr;

TEST_F(RingTest, WindowStartsAtLastKeyframeBeforeItAndEndsAtItsEnd) {
  PacketRing ring;
  auto ps = packets();
  for (auto& p : ps) ring.push(p);
  struct Case {
    int fromMs, toMs;
  } cases[] = {{5300, 9500}, {4500, 4600}, {0, 11000}, {-3000, 2000}};
  for (auto c : cases) {
    const TimePoint from = kBase + milliseconds(c.fromMs), to = kBase + milliseconds(c.toMs);
    RingSnapshot s = ring.snapshot(from, to);
    ASSERT_FALSE(s.packets.empty()) << c.fromMs;
    ASSERT_TRUE(s.videoHeader && media::isAvcSequenceHeader(*s.videoHeader));
    ASSERT_TRUE(s.audioHeader && media::isAacSequenceHeader(*s.audioHeader));
    const auto& first = *s.packets.front();
    EXPECT_TRUE(relay::isVideoKeyframe(first)) << c.fromMs;
    // No later keyframe at or before `from`, unless none was there at all.
    auto it = std::find(ps.begin(), ps.end(), s.packets.front());
    ASSERT_NE(it, ps.end());
    if (first.recvAt <= from) {
      for (auto j = it + 1; j != ps.end() && (*j)->recvAt <= from; ++j)
        EXPECT_FALSE(relay::isVideoKeyframe(**j)) << c.fromMs;
    } else {
      for (auto j = ps.begin(); j != it; ++j) EXPECT_FALSE(relay::isVideoKeyframe(**j));
    }
    // Ends with the last packet received at or before `to`, nothing skipped.
    auto last = std::find(ps.begin(), ps.end(), s.packets.back());
    EXPECT_LE((*last)->recvAt, to);
    if (last + 1 != ps.end()) EXPECT_GT((*(last + 1))->recvAt, to) << c.toMs;
    EXPECT_EQ(static_cast<size_t>(last - it + 1), s.packets.size());
  }
}

TEST_F(RingTest, ErasedPacketsLeaveEveryLaterWindow) {
  PacketRing ring;
  auto ps = packets();
  for (auto& p : ps) ring.push(p);
  const std::size_t bytesBefore = ring.bytes(), packetsBefore = ring.packets();
  // The last 4 s, as a dump takes them, and one packet the ring never had.
  std::vector<media::PacketPtr> gone;
  for (const auto& p : ps)
    if (p->recvAt >= kBase + seconds(8)) gone.push_back(p);
  std::size_t goneBytes = 0;
  for (const auto& p : gone) goneBytes += p->payload->size();
  gone.push_back(std::make_shared<media::Packet>(*ps.back()));
  ring.erase(gone);
  EXPECT_EQ(ring.packets(), packetsBefore - (gone.size() - 1));
  EXPECT_EQ(ring.bytes(), bytesBefore - goneBytes);
  RingSnapshot s = ring.snapshot(kBase, kBase + seconds(30));
  ASSERT_FALSE(s.packets.empty());
  for (const auto& p : s.packets) ASSERT_LT(p->recvAt, kBase + seconds(8));
  EXPECT_TRUE(s.videoHeader && s.audioHeader);  // still decodable
}

TEST_F(RingTest, LimitsKeepTwoMinutesAndTheByteCapButNeverTheLastPacket) {
  auto ps = packets();
  std::size_t total = 0;
  for (auto& p : ps)
    if (p->kind != media::PacketKind::metadata) total += p->payload->size();
  {
    // A byte cap of half the stream keeps the newest half.
    PacketRing ring(RingLimits{seconds(120), total / 2});
    for (auto& p : ps) ring.push(p);
    EXPECT_LE(ring.bytes(), total / 2);
    EXPECT_GT(ring.bytes(), total / 2 - 64 * 1024);
  }
  {
    // An age of 5 s: nothing older than the newest packet minus 5 s.
    PacketRing ring(RingLimits{seconds(5), 1u << 30});
    for (auto& p : ps) ring.push(p);
    RingSnapshot s = ring.snapshot(kBase, kBase + seconds(60));
    ASSERT_FALSE(s.packets.empty());
    EXPECT_GE(s.packets.front()->recvAt, ps.back()->recvAt - seconds(5));
  }
  {
    // One packet larger than the cap stays; metadata is never kept.
    PacketRing ring(RingLimits{seconds(120), 10});
    auto meta = std::make_shared<media::Packet>();
    meta->kind = media::PacketKind::metadata;
    meta->payload = makeShared(ByteVec(100, 1));
    ring.push(ps.back());
    ring.push(meta);
    EXPECT_EQ(ring.packets(), 1u);
    EXPECT_EQ(ring.bytes(), ps.back()->payload->size());
  }
}

TEST_F(RingTest, NewPublishOrNewHeadersStartAFreshRing) {
  auto first = packets();
  // The same stream published again right after: headers come again, and
  // timestamps restart at 0.
  auto again = packets(first.back()->recvAt + seconds(1));
  PacketRing ring;
  for (auto& p : first) ring.push(p);
  for (auto& p : again) ring.push(p);
  EXPECT_EQ(ring.resets(), 1u);
  RingSnapshot s = ring.snapshot(kBase, again.back()->recvAt);
  ASSERT_FALSE(s.packets.empty());
  EXPECT_GE(s.packets.front()->recvAt, again.front()->recvAt);

  // Without new headers, a timestamp base going back still starts afresh,
  // headers kept.
  PacketRing ring2;
  for (auto& p : first) ring2.push(p);
  for (auto& p : again)
    if (!relay::isVideoSeqHeader(*p) && !relay::isAudioSeqHeader(*p)) ring2.push(p);
  EXPECT_EQ(ring2.resets(), 1u);
  RingSnapshot s2 = ring2.snapshot(kBase, again.back()->recvAt);
  ASSERT_FALSE(s2.packets.empty());
  EXPECT_GE(s2.packets.front()->recvAt, again.front()->recvAt);
  EXPECT_TRUE(s2.videoHeader && s2.audioHeader);
}

TEST_F(RingTest, SegmentDecodesWithRelativeNonDecreasingTimestamps) {
  PacketRing ring;
  auto ps = packets();
  for (auto& p : ps) ring.push(p);
  RingSnapshot s = ring.snapshot(kBase + milliseconds(4000), kBase + milliseconds(10000));
  ASSERT_FALSE(s.packets.empty());
  // Interleaving puts audio stamped a little before the keyframe right
  // after it: such a packet must not come out as a wrapped timestamp.
  auto early = std::make_shared<media::Packet>(*s.packets[1]);
  early->kind = media::PacketKind::audio;
  early->timestamp = s.packets.front()->timestamp - 20;
  early->payload =
      s.packets[1]->kind == media::PacketKind::audio ? s.packets[1]->payload : ps.back()->payload;
  std::vector<media::PacketPtr> list = s.packets;
  list.insert(list.begin() + 1, early);

  const fs::path seg = *dir_ / "seg.flv";
  ASSERT_TRUE(writeSegmentFlv(seg, s.videoHeader, s.audioHeader, list));
  EXPECT_FALSE(fs::exists(seg.string() + ".part"));
  EXPECT_EQ(test::decodeErrors(seg), "");

  const long span = static_cast<long>(s.packets.back()->timestamp - s.packets.front()->timestamp);
  for (const char* stream : {"v:0", "a:0"}) {
    auto dts = test::probeDts(seg, stream);
    ASSERT_GT(dts.size(), 10u) << stream;
    EXPECT_EQ(dts.front() <= 50, true) << stream << " " << dts.front();
    for (size_t i = 1; i < dts.size(); ++i) ASSERT_LE(dts[i - 1], dts[i]) << stream << " " << i;
    EXPECT_LE(dts.back(), span) << stream;
  }
  // Every video packet of the window is there, after the header.
  size_t video = 0;
  for (auto& p : s.packets)
    if (p->kind == media::PacketKind::video && !relay::isVideoSeqHeader(*p)) ++video;
  EXPECT_EQ(test::probeDts(seg, "v:0").size(), video);

  EXPECT_FALSE(writeSegmentFlv(*dir_ / "none.flv", s.videoHeader, s.audioHeader, {}));
}

}  // namespace
}  // namespace brivo::highlights
