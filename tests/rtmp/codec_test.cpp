// Codecs over byte spans: AMF0, handshake and chunk stream, checked against
// bytes captured from ffmpeg publishing into nginx-rtmp (both directions)
// and against exact encodings.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>

#include "rtmp/amf0.h"
#include "rtmp/chunk.h"
#include "rtmp/handshake.h"
#include "rtmp/message.h"
#include "support/testsupport.h"

// The replacement pair below is matched; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation since the last reset: proves that a claimed
// length is not allocated up front.
static std::atomic<size_t> gLargestAlloc{0};
// Replaces the allocator for the whole test program, so allocations made inside the library under
// test are measured too. Only the largest request is kept, not a total: requests of 10, 500 and 40
// bytes leave 500.
void* operator new(size_t n) {
  size_t cur = gLargestAlloc.load();
  // A failed exchange reloads cur, so the loop ends either when n is stored or when another thread
  // has already recorded something at least as large.
  while (n > cur && !gLargestAlloc.compare_exchange_weak(cur, n)) {
  }
  // malloc(0) may return null, which would be taken for exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace brivo::rtmp {
namespace {

using amf0::Value;

// Spaces are skipped only between pairs, so each group needs an even number of digits: "01 0a"
// gives the bytes 1 and 10. A lone last digit is dropped.
ByteVec hex(std::string_view h) {
  ByteVec out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

ByteVec fixture(const char* name) {
  std::string s = test::readText(test::sourceDir() / "tests/rtmp/data" / name);
  return ByteVec(s.begin(), s.end());
}

// ---- AMF0 ----

TEST(Amf0, EncodesEachTypeExactly) {
  struct Case {
    const char* what;
    Value v;
    const char* bytes;
  };
  // Spaces in the expected bytes only group the fields. Objects and ECMA arrays close with an
  // empty key and 09, while a strict array has just its count. The date's zone is a signed 16-bit
  // number: -60 is 65536 - 60 = 65476, or ffc4.
  std::vector<Case> cases = {
      {"number", Value::makeNumber(1), "00 3ff0000000000000"},
      {"boolean", Value::makeBool(true), "01 01"},
      {"string", Value::makeString("live"), "02 0004 6c697665"},
      {"null", Value::makeNull(), "05"},
      {"undefined", Value::makeUndefined(), "06"},
      {"object", Value::makeObject({{"a", Value::makeNumber(0)}}),
       "03 0001 61 00 0000000000000000 0000 09"},
      {"ecma array", Value::makeEcmaArray({{"w", Value::makeBool(false)}}),
       "08 00000001 0001 77 01 00 0000 09"},
      {"strict array", Value::makeStrictArray({Value::makeNull(), Value::makeBool(false)}),
       "0a 00000002 05 01 00"},
      {"date", Value::makeDate(0, -60), "0b 0000000000000000 ffc4"},
      {"NaN date (found by fuzzing)",
       Value::makeDate(std::bit_cast<double>(0xFFFFF80361626300ull), 0),
       "0b fffff80361626300 0000"},
  };
  for (const auto& c : cases) {
    ByteVec out;
    amf0::encode(c.v, out);
    EXPECT_EQ(out, hex(c.bytes)) << c.what;
    size_t used = 0;
    auto back = amf0::decode(out, &used);
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().message();
    // The decoder must also consume the closing marker of objects and arrays, otherwise the next
    // value in a message would be read from the wrong place.
    EXPECT_EQ(used, out.size()) << c.what;
    // The NaN date passes only if Value's equality accepts two identical NaNs, which a plain
    // comparison of doubles does not.
    EXPECT_EQ(*back, c.v) << c.what;
  }
}

TEST(Amf0, LongStringsRoundTrip) {
  // 70000 is above 65535, the most a 16-bit length can hold, so the encoder has to switch to the
  // long form with a four-byte length: 1 + 4 + 70000 bytes.
  std::string big(70000, 'x');
  ByteVec out;
  amf0::encodeString(big, out);
  EXPECT_EQ(out[0], 0x0C);
  EXPECT_EQ(out.size(), 1 + 4 + big.size());
  auto v = amf0::decode(out, nullptr);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->str, big);
}

TEST(Amf0, RefusesTruncatedAndHostileInput) {
  std::string deep;
  // Each round adds five bytes announcing an array of one item, and that item is the next array:
  // 500 bytes open 100 levels.
  for (int i = 0; i < 100; ++i) deep += "0a00000001";  // strict arrays nested 100 deep
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"short number", "00 3ff0"},
      {"string longer than the data", "02 0010 6162"},
      {"long string claiming 4 GB", "0c ffffffff 61"},
      {"object without end", "03 0001 61 05"},
      {"strict array claiming 4 billion items", "0a ffffffff 05"},
      {"unsupported reference type", "07 0001"},
      {"stray object end", "09"},
      {"nesting bomb", deep},
  };
  for (const auto& [what, bytes] : cases) {
    // Reset for each case, so that an earlier allocation does not count. The small ones made by
    // hex and by the error text do count, and the 64 KiB bound leaves room for them.
    gLargestAlloc = 0;
    auto v = amf0::decode(hex(bytes), nullptr);
    EXPECT_FALSE(v.ok()) << what;
    EXPECT_LT(gLargestAlloc.load(), 1u << 16) << what;
  }
}

// ---- Handshake ----

TEST(Handshake, ServerAnswersC1AndWaitsForC2) {
  // A handshake block is 1536 bytes: four of time, four of version, then these 1528. The distinct
  // fill bytes, AB here and 11 for C1, tell S1 from S2 in the answer.
  ByteVec random(1528, 0xAB);
  ServerHandshake hs(random, 0x01020304);
  ByteVec c0c1(1537, 0x11);
  c0c1[0] = 3;
  ByteVec out;
  // Pieces of C0 C1: nothing happens until it is complete.
  auto r = hs.feed(std::span(c0c1).first(1000), out);
  ASSERT_TRUE(r.ok());
  // Zero used means the caller must keep the bytes and offer them again: the next call passes all
  // 1537, not the missing 537.
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(out.empty());
  r = hs.feed(c0c1, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1537u);
  // S0, S1 and S2 leave together as soon as C1 is complete, without waiting for C2.
  ASSERT_EQ(out.size(), 1u + 2 * 1536);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(ByteVec(out.begin() + 1, out.begin() + 9),
            hex("01020304 00000000"));  // simple form: zero version
  EXPECT_EQ(ByteVec(out.begin() + 1537, out.end()),
            ByteVec(c0c1.begin() + 1, c0c1.end()));  // S2 = C1
  EXPECT_FALSE(hs.done());
  // C2 is not an echo of S1 here, and the handshake still completes: its content is not compared,
  // only its length counts.
  ByteVec c2(1536, 0x22);
  r = hs.feed(c2, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1536u);
  EXPECT_TRUE(hs.done());
}

TEST(Handshake, ServerAcceptsFfmpegDigestHandshakeAndRefusesOtherVersions) {
  ByteVec captured = fixture("ffmpeg_publish_client.bin");
  ServerHandshake hs(ByteVec(1528), 0);
  ByteVec out;
  auto r = hs.feed(captured, out);
  ASSERT_TRUE(r.ok());
  // The count returned by one call is where the next one starts.
  r = hs.feed(std::span(captured).subspan(*r), out);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(hs.done());

  ServerHandshake bad(ByteVec(1528), 0);
  // Full length, so that the version byte decides: a shorter input would just be reported as
  // incomplete.
  ByteVec encrypted(1537, 0);
  encrypted[0] = 6;
  EXPECT_FALSE(bad.feed(encrypted, out).ok());
}

TEST(Handshake, ClientSendsC1ThenEchoesS1) {
  ClientHandshake hs(ByteVec(1528, 0x5A), 0);
  ByteVec out;
  hs.start(out);
  ASSERT_EQ(out.size(), 1537u);
  EXPECT_EQ(out[0], 3);
  ByteVec server = fixture("nginx_publish_server.bin");
  // Emptied so that the last check compares C2 alone, without the C0 C1 written by start.
  out.clear();
  // S1 is complete after 1537 bytes, but the client also waits for S2, up to 1 + 2 * 1536 = 3073,
  // before it uses anything.
  auto r = hs.feed(std::span(server).first(3000), out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);  // need more
  r = hs.feed(server, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3073u);
  EXPECT_TRUE(hs.done());
  EXPECT_EQ(out, ByteVec(server.begin() + 1, server.begin() + 1537));  // C2 = S1
}

// ---- Chunk stream ----

std::vector<Message> readAll(std::span<const std::uint8_t> bytes, size_t step,
                             ChunkLimits limits = {}) {
  ChunkReader r(limits);
  std::vector<Message> out;
  // Plays the part of a receive buffer: feed takes only what it reports as used, and the rest is
  // offered again with the next piece in front of it.
  ByteVec pending;
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    auto piece = bytes.subspan(pos, std::min(step, bytes.size() - pos));
    pending.insert(pending.end(), piece.begin(), piece.end());
    auto used = r.feed(pending, out);
    EXPECT_TRUE(used.ok()) << used.error().message();
    // EXPECT_TRUE records the failure but does not stop, so the loop must end before the count is
    // read from an error.
    if (!used.ok()) break;
    pending.erase(pending.begin(), pending.begin() + *used);
  }
  return out;
}

TEST(ChunkReader, ReadsFfmpegPublishInAnyPieces) {
  ByteVec captured = fixture("ffmpeg_publish_client.bin");
  auto stream = std::span(captured).subspan(3073);  // after C0 C1 C2
  // The capture ends inside a video message: whole messages only.
  auto whole = readAll(stream, stream.size());
  ASSERT_GE(whole.size(), 10u);
  auto connect = parseCommand(whole[0].typeId, spanOf(whole[0].payload));
  ASSERT_TRUE(connect.ok());
  EXPECT_EQ(connect->name, "connect");
  EXPECT_EQ(connect->args[0].getString("app"), "live");
  EXPECT_EQ(connect->args[0].getString("tcUrl"),
            "rtmp://127.0.0.1:19351/live");  // spans two chunks
  std::vector<std::string> names;
  int audio = 0, video = 0;
  for (const auto& m : whole) {
    if (m.typeId == kCommandAmf0) names.push_back(parseCommand(m.typeId, spanOf(m.payload))->name);
    audio += m.typeId == kAudio;
    video += m.typeId == kVideo;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "releaseStream", "FCPublish",
                                             "createStream", "publish"}));
  EXPECT_GE(audio, 1);
  EXPECT_GE(video, 1);

  // A step of 1 cuts every header and body; 7 and 1000 fall out of line with the 128-byte chunks,
  // and 128 drifts from them because of the headers.
  for (size_t step : {1u, 7u, 128u, 1000u}) {
    auto pieces = readAll(stream, step);
    ASSERT_EQ(pieces.size(), whole.size()) << step;
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(pieces[i].typeId, whole[i].typeId);
      EXPECT_EQ(pieces[i].timestamp, whole[i].timestamp);
      EXPECT_EQ(pieces[i].streamId, whole[i].streamId);
      // The payload is held by pointer, so both sides are dereferenced to compare bytes rather
      // than addresses.
      EXPECT_EQ(*pieces[i].payload, *whole[i].payload);
    }
  }
}

TEST(ChunkReader, ReadsNginxAnswers) {
  ByteVec captured = fixture("nginx_publish_server.bin");
  auto msgs = readAll(std::span(captured).subspan(3073), 5);
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].typeId, kWindowAckSize);
  EXPECT_EQ(*parseU32(spanOf(msgs[0].payload)), 5000000u);
  EXPECT_EQ(msgs[1].typeId, kSetPeerBandwidth);
  EXPECT_EQ(msgs[2].typeId, kSetChunkSize);
  // The reader has to apply this size itself to what follows: still cutting at 128, it would take
  // bytes inside a longer body for a chunk header.
  EXPECT_EQ(*parseU32(spanOf(msgs[2].payload)), 4096u);
  auto result = parseCommand(msgs[3].typeId, spanOf(msgs[3].payload));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->name, "_result");
  EXPECT_EQ(result->transactionId, 1);
  // args starts after the name and the transaction id, so args[1] is the second value that follows
  // them, the information object.
  EXPECT_EQ(result->args[1].getString("code"), "NetConnection.Connect.Success");
  std::vector<std::string> codes;
  for (const auto& m : msgs) {
    if (m.typeId != kCommandAmf0) continue;
    auto c = parseCommand(m.typeId, spanOf(m.payload));
    ASSERT_TRUE(c.ok());
    if (c->name == "onStatus") codes.push_back(c->args[1].getString("code"));
  }
  EXPECT_EQ(codes,
            (std::vector<std::string>{"NetStream.Publish.Start", "NetStream.Unpublish.Success"}));
}

TEST(ChunkWriter, WritesExactHeaders) {
  // One writer for the whole test: each header is shortened against the previous message on chunk
  // stream 4, so the order of the writes matters.
  ChunkWriter w;
  ByteVec out;
  ByteVec body(5, 0xEE);
  w.write(4, kAudio, 1000, 1, body, out);
  // The first byte holds the header type in its top two bits and the chunk stream in the rest,
  // hence 04, 84, 44 and c4 below. The message stream id is the one little-endian field.
  EXPECT_EQ(out, hex("04 0003e8 000005 08 01000000 eeeeeeeeee"));  // type 0
  out.clear();
  w.write(4, kAudio, 1023, 1, body, out);
  EXPECT_EQ(out, hex("84 000017 eeeeeeeeee"));  // type 2: same length and type, delta 23
  out.clear();
  w.write(4, kAudio, 1046, 1, ByteVec(2, 0xEE), out);
  EXPECT_EQ(out, hex("44 000017 000002 08 eeee"));  // type 1: new length
  out.clear();
  w.write(4, kAudio, 0x1000000 + 1046, 1, ByteVec(200, 0), out);  // delta 0x1000000
  // Extended timestamp in the header and in the type 3 continuation (chunk size 128).
  EXPECT_EQ(ByteVec(out.begin(), out.begin() + 12), hex("44 ffffff 0000c8 08 01000000"));
  EXPECT_EQ(ByteVec(out.begin() + 12 + 128, out.begin() + 12 + 128 + 5), hex("c4 01000000"));
  // The header is 12 bytes (1 + 3 + 3 + 1 and 4 of extended time), the continuation header 5, and
  // 200 - 128 = 72 bytes of body remain.
  EXPECT_EQ(out.size(), 12u + 128 + 5 + 72);
  // Just below the limit: a plain 24-bit delta.
  out.clear();
  // fffffe is the largest delta the short field can carry, since ffffff announces an extended
  // timestamp. The length is again 200, so a type 2 header is enough.
  w.write(4, kAudio, 0x1000000 + 1046 + 0xFFFFFE, 1, ByteVec(200, 0), out);
  EXPECT_EQ(ByteVec(out.begin(), out.begin() + 4), hex("84 fffffe"));
}

TEST(ChunkStream, WriterAndReaderAgree) {
  struct Msg {
    std::uint32_t csid;
    std::uint8_t type;
    std::uint32_t ts;
    std::uint32_t streamId;
    size_t size;
  };
  // The values sit on format edges. Chunk streams up to 63 take a one-byte basic header, 64 to 319
  // two bytes, 320 to 65599 three. Sizes include an empty body, exactly one chunk (128) and one
  // byte more. Timestamps on stream 6 cross the 24-bit limit, go back to 5, and wrap from
  // 0xFFFFFFF0 to 0x10, a step of 0x20.
  std::vector<Msg> msgs = {
      {3, kCommandAmf0, 0, 0, 140},  {4, kAudio, 0, 1, 7},
      {6, kVideo, 0, 1, 45},         {6, kVideo, 33, 1, 20000},
      {6, kVideo, 66, 1, 20000},     {4, kAudio, 23, 1, 0},
      {6, kVideo, 0xFFFFFE, 1, 300}, {6, kVideo, 0x1000010, 1, 300},
      {6, kVideo, 0x1000020, 1, 1},  {6, kVideo, 5, 1, 128},
      {64, kAudio, 7, 2, 129},       {319, kAudio, 8, 2, 256},
      {320, kVideo, 9, 2, 257},      {65599, kDataAmf0, 10, 3, 3},
      {2, kSetChunkSize, 0, 0, 4},   {6, kVideo, 0xFFFFFFF0, 1, 70000},
      {6, kVideo, 0x10, 1, 70000},
  };
  for (std::uint32_t chunkSize : {1u, 128u, 4096u}) {
    ChunkWriter w;
    w.setChunkSize(chunkSize);
    ByteVec wire;
    std::vector<ByteVec> bodies;
    // The reader learns the chunk size like a peer would.
    ByteVec scs = u32Body(chunkSize);
    // Written by a separate writer still at the default chunk size, because the reader is too
    // until this message arrives. With a size of 1, w would split the four-byte body where the
    // reader expects it whole.
    ChunkWriter ctl;
    ctl.write(2, kSetChunkSize, 0, 0, scs, wire);
    for (size_t i = 0; i < msgs.size(); ++i) {
      ByteVec b(msgs[i].size);
      for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 7 + i);
      // The reader obeys this message as well, so its body must repeat the current size; the test
      // pattern would change how everything after it is cut.
      if (msgs[i].type == kSetChunkSize) b = u32Body(chunkSize);
      w.write(msgs[i].csid, msgs[i].type, msgs[i].ts, msgs[i].streamId, b, wire);
      bodies.push_back(std::move(b));
    }
    auto got = readAll(wire, 333);
    ASSERT_EQ(got.size(), msgs.size() + 1) << chunkSize;
    for (size_t i = 0; i < msgs.size(); ++i) {
      // got[0] is the chunk size message sent first, as control messages are delivered like the
      // others.
      const auto& m = got[i + 1];
      EXPECT_EQ(m.csid, msgs[i].csid) << chunkSize << " " << i;
      EXPECT_EQ(m.typeId, msgs[i].type) << chunkSize << " " << i;
      EXPECT_EQ(m.timestamp, msgs[i].ts) << chunkSize << " " << i;
      EXPECT_EQ(m.streamId, msgs[i].streamId) << chunkSize << " " << i;
      EXPECT_EQ(*m.payload, bodies[i]) << chunkSize << " " << i;
    }
  }
}

TEST(ChunkStream, PlanSlicesThePayloadWithoutCopying) {
  ChunkWriter w;
  w.setChunkSize(4096);
  ChunkPlan plan;
  // Only the length is passed, not the payload. 10000 bytes at 4096 a chunk make pieces of 4096,
  // 4096 and 1808.
  w.plan(6, kVideo, 40, 1, 10000, plan);
  ASSERT_EQ(plan.pieces.size(), 3u);
  EXPECT_EQ(plan.pieces[1].payloadOffset, 4096u);
  EXPECT_EQ(plan.pieces[2].payloadLength, 10000u - 8192);
  EXPECT_EQ(plan.pieces[1].headerLength, 1u);
  ByteVec payload(10000, 3), direct;
  // A fresh writer, so that both encode their first message and neither can shorten its header.
  ChunkWriter w2;
  w2.setChunkSize(4096);
  w2.write(6, kVideo, 40, 1, payload, direct);
  EXPECT_EQ(flatten(plan, payload), direct);
}

TEST(ChunkReader, AHugeClaimedBodyIsNotAllocatedUpFront) {
  ByteVec header = hex("06 000000 ffffff 09 01000000");  // claims 16 MiB - 1
  header.insert(header.end(), 100, 0);
  // The cap is 16777216, one more than the length claimed, so the header is accepted and only the
  // allocation is tested.
  ChunkReader r(ChunkLimits{.maxMessageSize = 16u << 20});
  std::vector<Message> out;
  gLargestAlloc = 0;
  auto used = r.feed(header, out);
  ASSERT_TRUE(used.ok());
  EXPECT_TRUE(out.empty());
  EXPECT_LE(gLargestAlloc.load(), (1u << 20) + 64);

  ChunkReader small(ChunkLimits{.maxMessageSize = 1 << 20});
  EXPECT_FALSE(small.feed(header, out).ok());  // beyond the cap: refused
}

TEST(ChunkReader, RefusesGarbage) {
  // Types 1 and 3 leave out fields that the reader takes from the previous header of the same
  // chunk stream, and a new reader has none.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"type 1 without a previous header", "44 000000 000001 08"},
      {"type 3 without a previous header", "c4 00"},
      {"chunk size zero", "02 000000 000004 01 00000000 00000000"},
  };
  for (const auto& [what, bytes] : cases) {
    ChunkReader r;
    std::vector<Message> out;
    EXPECT_FALSE(r.feed(hex(bytes), out).ok()) << what;
  }
  ChunkReader r(ChunkLimits{.maxChunkStreams = 4});
  ChunkWriter w;
  ByteVec wire;
  // Six chunk streams, 3 to 8, against a cap of 4. Every message is complete after one byte, so it
  // is the streams that are counted, not unfinished messages.
  for (std::uint32_t cs = 3; cs < 9; ++cs) w.write(cs, kAudio, 0, 1, ByteVec(1), wire);
  std::vector<Message> out;
  auto res = r.feed(wire, out);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("flux de chunks"), std::string::npos);
}

TEST(ChunkReader, CapsTheMessagesInProgressTogether) {
  // Three big messages started on three chunk streams, none finished.
  ByteVec wire;
  // Each message passes the 1 MiB cap alone, and only 384 body bytes arrive in all. The refusal
  // therefore has to rest on the announced lengths, 3 * 1048575 together.
  for (std::uint8_t cs = 4; cs < 7; ++cs) {
    ByteVec h{cs, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0x09, 1, 0, 0, 0};  // 1 MiB - 1 announced
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), 128, 0);  // its first chunk only
  }
  ChunkReader r(ChunkLimits{.maxMessageSize = 1 << 20});
  std::vector<Message> out;
  auto res = r.feed(wire, out);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("trop de messages en cours"), std::string::npos);
  // Two are fine, and finishing one frees its share.
  ChunkReader ok(ChunkLimits{.maxMessageSize = 1 << 20});
  ChunkWriter w;
  // One chunk now holds a whole body, so each message ends before the next begins and the three
  // are never in progress together.
  w.setChunkSize(1 << 20);
  ByteVec two;
  w.write(4, kVideo, 0, 1, ByteVec((1 << 20) - 1, 1), two);
  w.write(5, kVideo, 0, 1, ByteVec((1 << 20) - 1, 2), two);
  w.write(6, kVideo, 0, 1, ByteVec((1 << 20) - 1, 3), two);
  ByteVec scs;
  ChunkWriter ctl;
  ctl.write(2, kSetChunkSize, 0, 0, u32Body(1 << 20), scs);
  // The chunk size must reach the reader before the messages cut with it.
  two.insert(two.begin(), scs.begin(), scs.end());
  ASSERT_TRUE(ok.feed(two, out).ok());
  // The size message and three videos. out was also given to the refused reader, so this relies on
  // nothing having been delivered there.
  EXPECT_EQ(out.size(), 4u);
}

TEST(ChunkReader, AbortDropsThePartialMessage) {
  ChunkWriter w;
  ByteVec big(300, 1), wire;
  w.write(6, kVideo, 0, 1, big, wire);
  // The writer believes the whole message was sent, while the reader is left waiting for 172 more
  // bytes of body.
  wire.resize(12 + 128);  // first chunk only
  ChunkWriter ctl;
  ctl.write(2, kAbort, 0, 0, u32Body(6), wire);
  w.write(6, kVideo, 40, 1, ByteVec(3, 9), wire);  // type 2 header: new message after the abort
  std::vector<Message> out;
  ChunkReader r;
  ASSERT_TRUE(r.feed(wire, out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].typeId, kAbort);
  EXPECT_EQ(*out[1].payload, ByteVec(3, 9));
  // The abort drops the body but not the header state: the new timestamp is sent as a difference
  // of 40 from the aborted message's 0.
  EXPECT_EQ(out[1].timestamp, 40u);
}

// What is still due of the message in progress, wherever the bytes so far
// were cut: the rest of the wire while one message is read, nothing between
// messages or inside a header not complete yet.
TEST(ChunkReader, CountsTheBytesDueForTheMessageInProgress) {
  ChunkWriter w;
  ByteVec wire;
  w.write(6, kVideo, 0, 1, ByteVec(300, 1), wire);  // 12 + 128, 1 + 128, 1 + 44
  const size_t first = wire.size();
  ASSERT_EQ(first, 314u);
  w.write(6, kVideo, 40, 1, ByteVec(20, 2), wire);  // type 1 header: 8 + 20
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    ChunkReader r;
    std::vector<Message> out;
    auto used = r.feed(std::span(wire).first(cut), out);
    ASSERT_TRUE(used.ok());
    // What is due is counted in wire bytes, later chunk headers included: a cut at 12 leaves 302,
    // that is 300 of body and two one-byte headers. From 314 to 321 the second header is
    // incomplete and nothing is due.
    size_t expected = 0;
    if (cut >= 12 && cut < first) expected = first - cut;
    if (cut >= first + 8 && cut < wire.size()) expected = wire.size() - cut;
    EXPECT_EQ(r.bytesDue(), expected) << "cut at " << cut;
  }

  // A message completed on another chunk stream in between: what is left of
  // the first is no longer counted (a wake-up too many, never a wait too long).
  ByteVec mixed(wire.begin(), wire.begin() + 12 + 128);
  w.write(4, kAudio, 0, 1, ByteVec(10, 3), mixed);
  ChunkReader r;
  std::vector<Message> out;
  ASSERT_TRUE(r.feed(mixed, out).ok());
  ASSERT_EQ(out.size(), 1u);
  // 174 wire bytes of the video are still missing at this point, yet the count is zero.
  EXPECT_EQ(r.bytesDue(), 0u);
}

}  // namespace
}  // namespace brivo::rtmp
