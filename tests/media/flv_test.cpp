// The FLV codec: the writer's byte layout, the reader over what the writer
// wrote, over foreign and truncated data and over a file muxed by ffmpeg
// (read tag by tag, checked against ffprobe, and written back unchanged).
#include "media/flv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct TagSpec {
  std::uint8_t type;
  std::uint32_t ts;
  Bytes body;
};

Bytes buildFlv(const std::vector<TagSpec>& tags) {
  ByteVec out;
  appendFlvHeader(out);
  for (const auto& t : tags) EXPECT_TRUE(appendFlvTag(out, t.type, t.ts, t.body));
  return out;
}

std::span<const std::uint8_t> sp(const Bytes& b) { return {b.data(), b.size()}; }

// Every complete tag of `data`, or nullopt when the header is refused.
std::optional<std::vector<TagSpec>> readAll(std::span<const std::uint8_t> data) {
  FlvTagReader rd(data);
  if (!rd.start()) return std::nullopt;
  std::vector<TagSpec> out;
  FlvTag t;
  while (rd.next(t)) {
    EXPECT_TRUE(t.body.empty() || (t.body.data() >= data.data() &&
                                   t.body.data() + t.body.size() <= data.data() + data.size()));
    out.push_back({t.type, t.timestamp, Bytes(t.body.begin(), t.body.end())});
  }
  return out;
}

platform::ProcessOptions opts() {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  return o;
}

TEST(FlvWriter, HeaderAndTagLayout) {
  ByteVec out;
  appendFlvHeader(out, true, true);
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}));
  ByteVec v;
  appendFlvHeader(v, false, true);
  EXPECT_EQ(v[4], 0x01);

  ByteVec tag;
  ASSERT_TRUE(appendFlvTag(tag, kFlvTagVideo, 0x12345678, Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(Bytes(tag.begin(), tag.end()),
            (Bytes{9, 0, 0, 3, 0x34, 0x56, 0x78, 0x12, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0, 0, 0, 14}));

  ByteVec big;
  EXPECT_FALSE(appendFlvTag(big, kFlvTagAudio, 0, Bytes(0x1000000, 0)));
  EXPECT_TRUE(big.empty());
}

TEST(FlvReader, ReadsBackWhatTheWriterWrote) {
  const std::vector<TagSpec> tags = {
      {kFlvTagScript, 0, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}},
      {kFlvTagVideo, 0, {0x17, 0x00, 0, 0, 0, 1}},
      {kFlvTagAudio, 0, {}},                          // empty body
      {kFlvTagAudio, 0xFFFFFF, {0xAF, 0x01, 'a'}},    // largest 24-bit timestamp
      {kFlvTagVideo, 0x01000010, {0x27, 0x01, 'p'}},  // extension byte used
      {7, 0xFFFFFFFF, Bytes(0xFFFFFF, 0x5A)},         // unknown type, largest body
  };
  auto file = buildFlv(tags);
  auto got = readAll(sp(file));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ((*got)[i].type, tags[i].type) << i;
    EXPECT_EQ((*got)[i].ts, tags[i].ts) << i;
    EXPECT_EQ((*got)[i].body, tags[i].body) << i;
  }
}

TEST(FlvReader, RefusesForeignDataAndStopsOnAnAbsurdHeaderLength) {
  Bytes hugeHeaderLen = buildFlv({{kFlvTagVideo, 0, {0x27, 1}}});
  hugeHeaderLen[5] = hugeHeaderLen[6] = hugeHeaderLen[7] = hugeHeaderLen[8] = 0xFF;
  const std::vector<Bytes> refused = {
      {},
      {'F', 'L', 'V'},
      {'F', 'L', 'V', 1, 5, 0, 0, 0},  // 8 bytes: too short
      {'f', 'l', 'v', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0},
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D},
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    FlvTagReader rd(sp(refused[i]));
    Status s = rd.start();
    ASSERT_FALSE(s.ok()) << i;
    EXPECT_EQ(s.error().message(), "ce n'est pas un fichier FLV valide") << i;
  }
  auto none = readAll(sp(hugeHeaderLen));
  ASSERT_TRUE(none);  // the signature is right: accepted, but no tag lies where it points
  EXPECT_TRUE(none->empty());
  auto headerOnly = readAll(sp(buildFlv({})));
  ASSERT_TRUE(headerOnly);
  EXPECT_TRUE(headerOnly->empty());
}

TEST(FlvReader, TruncatedLastTagIsIgnoredAtEveryCut) {
  const std::vector<TagSpec> tags = {
      {kFlvTagVideo, 0, {0x17, 0x00, 1, 2}},
      {kFlvTagAudio, 10, {0xAF, 0x01, 4}},
      {kFlvTagVideo, 33, {0x27, 0x01, 5, 5, 5, 5, 5}},
      {kFlvTagAudio, 43, {}},
  };
  Bytes file = buildFlv(tags);
  std::vector<size_t> ends;  // end offset of each tag's body
  size_t off = 13;
  for (auto& t : tags) {
    ends.push_back(off + kFlvTagHeaderSize + t.body.size());
    off += kFlvTagHeaderSize + t.body.size() + 4;
  }
  for (size_t cut = 9; cut <= file.size(); ++cut) {
    Bytes part(file.begin(), file.begin() + cut);
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) ++complete;
    auto got = readAll(sp(part));
    ASSERT_TRUE(got) << cut;
    ASSERT_EQ(got->size(), complete) << cut;
    for (size_t i = 0; i < complete; ++i) EXPECT_EQ((*got)[i].body, tags[i].body) << cut;
  }
}

TEST(SequenceHeaders, AacAndAvcChecks) {
  struct Case {
    Bytes body;
    bool aac, avc;
  };
  const std::vector<Case> cases = {
      {{0xAF, 0x00, 0x12}, true, false},      // AAC sequence header
      {{0xA0, 0x00}, true, false},            // AAC, any rate/size/channel bits
      {{0xAF, 0x01, 1}, false, false},        // AAC raw frame
      {{0x2F, 0x00, 1}, false, false},        // MP3
      {{0xAF}, false, false},                 // too short
      {{}, false, false},                     //
      {{0x17, 0x00, 0, 0, 0}, false, true},   // AVC keyframe, decoder config
      {{0x17, 0x01, 0, 0, 0}, false, false},  // AVC keyframe, NALUs
      {{0x27, 0x00, 0, 0, 0}, false, false},  // inter frame: never a config
      {{0x1C, 0x00}, false, false},           // keyframe of another codec
      {{0x17}, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(isAacSequenceHeader(sp(cases[i].body)), cases[i].aac) << i;
    EXPECT_EQ(isAvcSequenceHeader(sp(cases[i].body)), cases[i].avc) << i;
  }
}

// A clip muxed by ffmpeg: the reader finds the tags ffprobe sees, and the
// writer gives back the very same bytes from them.
TEST(FlvReader, RealFfmpegClipReadAndWrittenBack) {
#ifdef _WIN32
  GTEST_SKIP() << "ffprobe runs through platform::runProcess, which cannot wait for a Linux "
                  "program under Wine; the Linux build runs this test";
#endif
  test::TempDir dir;
  auto flv = dir / "clip.flv";
  ASSERT_EQ(test::makeSmallFlv(flv), "");
  auto probe =
      platform::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=dts_time", "-of", "csv=p=0", flv.string()},
                           opts());
  ASSERT_TRUE(probe.ok() && probe->exitCode == 0);
  std::vector<std::uint32_t> probed;
  std::istringstream lines(probe->output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) probed.push_back(std::uint32_t(std::lround(std::stod(line) * 1000)));

  std::string text = test::readText(flv);
  Bytes data(text.begin(), text.end());
  auto tags = readAll(sp(data));
  ASSERT_TRUE(tags);
  std::vector<std::uint32_t> videoTs;
  size_t audio = 0, avcConfigs = 0, aacConfigs = 0;
  for (const auto& t : *tags) {
    if (t.type == kFlvTagVideo && isAvcSequenceHeader(t.body)) {
      ++avcConfigs;
    } else if (t.type == kFlvTagVideo && t.body.size() > 1 && t.body[1] == 1) {  // NALUs
      videoTs.push_back(t.ts);
    } else if (t.type == kFlvTagAudio) {
      isAacSequenceHeader(t.body) ? ++aacConfigs : ++audio;
    }
  }
  EXPECT_EQ(avcConfigs, 1u);
  EXPECT_EQ(aacConfigs, 1u);
  EXPECT_GE(audio, 40u);  // ~47 AAC frames of 1024 samples in one second
  EXPECT_EQ(videoTs.size(), 25u);
  EXPECT_EQ(videoTs, probed);
  EXPECT_EQ(tags->front().type, kFlvTagScript);  // onMetaData

  ByteVec again;
  appendFlvHeader(again, true, true);
  for (const auto& t : *tags) ASSERT_TRUE(appendFlvTag(again, t.type, t.ts, t.body));
  EXPECT_TRUE(again == data) << "réécrit : " << again.size() << " octets, lu : " << data.size();
}

}  // namespace
}  // namespace brivo::media
