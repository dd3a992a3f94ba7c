// The control-message layer below both ends: what a peer sends goes in, in
// reads of any size; acknowledgements, ping answers and the messages handed
// on come out.
#include "rtmp/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

// The replacement pair below is matched; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation since the last reset.
static std::atomic<size_t> gLargestAlloc{0};
void* operator new(size_t n) {
  size_t cur = gLargestAlloc.load();
  while (n > cur && !gLargestAlloc.compare_exchange_weak(cur, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace brivo::rtmp {
namespace {

// One message the peer sends.
struct Sent {
  std::uint8_t type;
  ByteVec body;
  std::uint32_t csid = kCsidControl;
};
Sent window(std::uint32_t n) { return {kWindowAckSize, u32Body(n)}; }
Sent ping(std::uint32_t ts) { return {kUserControl, userControlBody(kPingRequest, ts)}; }
Sent chunkSize(std::uint32_t n) { return {kSetChunkSize, u32Body(n)}; }
Sent video(std::size_t n) { return {kVideo, ByteVec(n, 0x5A), kCsidVideo}; }

// The peer's bytes, and where each message ends in them.
struct Stream {
  ByteVec bytes;
  std::vector<std::size_t> ends;
};
Stream encode(const std::vector<Sent>& sent) {
  Stream s;
  ChunkWriter w;
  for (const auto& m : sent) {
    w.write(m.csid, m.type, 0, m.csid == kCsidControl ? 0 : 1, m.body, s.bytes);
    s.ends.push_back(s.bytes.size());
    if (m.type == kSetChunkSize) w.setChunkSize(*parseU32(m.body));
  }
  return s;
}

// The acknowledgements due: at the end of each read, once a window is known
// (its message ended by then), if a window's worth came since the last one.
std::vector<std::uint32_t> acksDue(const std::vector<Sent>& sent, const Stream& s,
                                   std::size_t readSize) {
  std::vector<std::uint32_t> acks;
  std::uint64_t last = 0;
  for (std::size_t end = 0; end < s.bytes.size();) {
    end = std::min(end + readSize, s.bytes.size());
    std::uint32_t win = 0;
    for (std::size_t i = 0; i < sent.size() && s.ends[i] <= end; ++i)
      if (sent[i].type == kWindowAckSize) win = *parseU32(sent[i].body);
    if (win > 0 && end - last >= win) {
      last = end;
      acks.push_back(static_cast<std::uint32_t>(end));
    }
  }
  return acks;
}

// What the layer wrote, read back.
struct Answers {
  std::vector<std::uint32_t> acks, pongs;
  std::vector<std::uint8_t> others;
};
Answers readAnswers(const ByteVec& out) {
  Answers a;
  ChunkReader r;
  std::vector<Message> msgs;
  auto used = r.feed(out, msgs);
  EXPECT_TRUE(used.ok());
  EXPECT_EQ(used.ok() ? *used : 0, out.size());
  for (const auto& m : msgs) {
    if (m.typeId == kAck) {
      a.acks.push_back(*parseU32(spanOf(m.payload)));
    } else if (m.typeId == kUserControl) {
      auto u = parseUserControl(spanOf(m.payload));
      EXPECT_EQ(u->event, kPingResponse);
      a.pongs.push_back(u->value);
    } else {
      a.others.push_back(m.typeId);
    }
  }
  return a;
}

struct Case {
  const char* name;
  std::vector<Sent> sent;
  std::vector<std::uint32_t> pongs;  // timestamps the answers must carry, in order
  std::size_t minAcks;               // acknowledgements due at least, read byte by byte
};

TEST(ControlLayer, AcknowledgesAtTheWindowAndAnswersPingsWhateverTheReadSizes) {
  const std::vector<Case> cases = {
      {"no window, no acknowledgement", {video(3000), video(3000)}, {}, 0},
      {"window then media", {window(1000), video(900), video(900), video(900), video(900)}, {}, 3},
      {"window grows then shrinks",
       {window(5000), video(2000), window(500), video(2000), window(100000), video(4000)},
       {},
       3},
      {"window of one byte", {window(1), video(300)}, {}, 1},
      {"pings answered with their own timestamp",
       {ping(0), video(200), ping(1234567), ping(0xFFFFFFFF)},
       {0, 1234567, 0xFFFFFFFF},
       0},
      {"larger peer chunks",
       {chunkSize(4096), window(3000), video(4000), ping(7), video(9000)},
       {7},
       3},
  };
  for (const auto& c : cases) {
    const Stream s = encode(c.sent);
    for (std::size_t readSize :
         {std::size_t{1}, std::size_t{7}, std::size_t{500}, s.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(readSize));
      ControlLayer layer;
      ByteVec out;
      std::vector<std::pair<std::uint8_t, std::size_t>> handed;
      for (std::size_t at = 0; at < s.bytes.size(); at += readSize) {
        auto piece = std::span(s.bytes).subspan(at, std::min(readSize, s.bytes.size() - at));
        ASSERT_TRUE(layer
                        .receive(piece, out,
                                 [&](const Message& m) {
                                   handed.emplace_back(m.typeId, m.payload->size());
                                   return okStatus();
                                 })
                        .ok());
      }
      const Answers a = readAnswers(out);
      const auto due = acksDue(c.sent, s, readSize);
      if (readSize == 1) {
        EXPECT_GE(due.size(), c.minAcks);
      }
      EXPECT_EQ(a.acks, due);
      EXPECT_EQ(a.pongs, c.pongs);
      EXPECT_TRUE(a.others.empty());
      EXPECT_EQ(layer.bytesReceived(), s.bytes.size());
      // Every message still reaches the caller, whole and in order.
      ASSERT_EQ(handed.size(), c.sent.size());
      for (std::size_t i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i].first, c.sent[i].type);
        EXPECT_EQ(handed[i].second, c.sent[i].body.size());
      }
    }
  }
}

TEST(ControlLayer, CountsBytesReadElsewhereTowardTheAcknowledgement) {
  ControlLayer layer;
  layer.countReceived(3073);  // a handshake
  const Stream s = encode({window(3000), video(100)});
  ByteVec out;
  ASSERT_TRUE(layer.receive(s.bytes, out, [](const Message&) { return okStatus(); }).ok());
  EXPECT_EQ(readAnswers(out).acks,
            std::vector<std::uint32_t>{3073 + std::uint32_t(s.bytes.size())});
}

TEST(ControlLayer, OurChunkSizeIsAnnouncedThenUsed) {
  ControlLayer layer;
  ByteVec out;
  layer.setChunkSize(5000, out);
  const ByteVec body(4000, 3);
  layer.write(kCsidVideo, kVideo, 40, 1, body, out);
  EXPECT_EQ(layer.chunkSize(), 5000u);
  // One chunk: a full header then the body, no continuation header.
  const std::size_t announce = 12 + 4;
  EXPECT_EQ(out.size(), announce + 12 + body.size());
  ChunkReader r;
  std::vector<Message> msgs;
  ASSERT_TRUE(r.feed(out, msgs).ok());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].typeId, kSetChunkSize);
  EXPECT_EQ(*parseU32(spanOf(msgs[0].payload)), 5000u);
  EXPECT_EQ(*msgs[1].payload, body);
  // Out of range sizes are clamped.
  for (auto [asked, used] :
       {std::pair<std::uint32_t, std::uint32_t>{0, 1}, {0xFFFFFFFF, kMaxChunkSize}}) {
    layer.setChunkSize(asked, out);
    EXPECT_EQ(layer.chunkSize(), used);
  }
}

TEST(ControlLayer, AHugeClaimedSizeIsNotAllocated) {
  ControlLayer layer(ChunkLimits{.maxMessageSize = 16u << 20});
  ByteVec bytes;
  ChunkWriter w;
  w.setChunkSize(kMaxChunkSize);
  // Announces the largest chunk size and a 16 MiB message, then sends 64 KB
  // of it: what is allocated follows what came.
  w.write(kCsidControl, kSetChunkSize, 0, 0, u32Body(kMaxChunkSize), bytes);
  ChunkPlan plan;
  w.plan(kCsidVideo, kVideo, 0, 1, (16u << 20) - 1, plan);
  bytes.insert(bytes.end(), plan.headers.begin(), plan.headers.end());
  bytes.resize(bytes.size() + (64u << 10), 1);
  ByteVec out;
  int handed = 0;
  gLargestAlloc = 0;
  ASSERT_TRUE(layer
                  .receive(bytes, out,
                           [&](const Message&) {
                             ++handed;
                             return okStatus();
                           })
                  .ok());
  EXPECT_LE(gLargestAlloc.load(), (1u << 20) + 64);
  EXPECT_EQ(handed, 1);  // the Set Chunk Size only
  EXPECT_EQ(layer.peerChunkSize(), kMaxChunkSize);
}

TEST(ControlLayer, BadInputEndsTheConnectionAndNothingAfterIsHandedOut) {
  struct Bad {
    const char* name;
    std::vector<Sent> sent;
    std::size_t handedBeforeError;
  };
  const std::vector<Bad> cases = {
      {"truncated window size", {video(10), {kWindowAckSize, ByteVec{0, 1}}, video(10)}, 1},
      {"truncated user control", {{kUserControl, ByteVec{6}}, video(10)}, 0},
      {"chunk size zero", {chunkSize(0), video(10)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = encode(c.sent);
    ControlLayer layer;
    ByteVec out;
    std::size_t handed = 0;
    auto st = layer.receive(s.bytes, out, [&](const Message&) {
      ++handed;
      return okStatus();
    });
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(handed, c.handedBeforeError);
  }
  // The caller's own error stops the messages after it.
  const Stream s = encode({video(10), video(20), ping(5)});
  ControlLayer layer;
  ByteVec out;
  int handed = 0;
  auto st = layer.receive(s.bytes, out, [&](const Message&) {
    return ++handed == 1 ? Status(Error("refusé")) : okStatus();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "refusé");
  EXPECT_EQ(handed, 1);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace brivo::rtmp
