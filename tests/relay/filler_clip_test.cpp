// Filler clips read from FLV files: what becomes a frame or a sequence header,
// the loop length, the errors, and a real clip made by ffmpeg.
#include "relay/filler_clip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "media/flv.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::relay {
namespace {

using namespace media;
using Bytes = std::vector<std::uint8_t>;

// ts is the full 32-bit timestamp in milliseconds. The body starts at the codec byte, without the
// 11-byte tag header.
struct TagSpec {
  std::uint8_t type;
  std::uint32_t ts;
  Bytes body;
};

// Writes the tags in the given order with their timestamps unchanged. It uses EXPECT because
// ASSERT can't be used in a function that returns a value, so a failed append is reported but the
// bytes are still returned.
Bytes buildFlv(const std::vector<TagSpec>& tags) {
  ByteVec out;
  appendFlvHeader(out);
  for (const auto& t : tags) EXPECT_TRUE(appendFlvTag(out, t.type, t.ts, t.body));
  return out;
}

std::span<const std::uint8_t> sp(const Bytes& b) { return {b.data(), b.size()}; }

// A limit of 60 seconds, so that a stuck ffmpeg fails the test instead of blocking the whole run.
platform::ProcessOptions opts() {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  return o;
}

// Seven tags go in and three frames come out: the script tag is dropped and the three sequence
// headers are stored apart. The second AAC header comes after frames have already been read and
// still replaces the first.
TEST(ParseFLV, SequenceHeadersFramesAndDuration) {
  auto file = buildFlv({
      {kFlvTagScript, 100, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}},
      {kFlvTagVideo, 100, {0x17, 0x00, 0, 0, 0, 1}},  // AVC sequence header
      {kFlvTagAudio, 100, {0xAF, 0x00, 0x11, 0x90}},  // AAC sequence header
      {kFlvTagVideo, 100, {0x17, 0x01, 0, 0, 0, 'k'}},
      {kFlvTagAudio, 121, {0xAF, 0x01, 'a'}},
      {kFlvTagVideo, 0x01000010, {0x27, 0x01, 0, 0, 0, 'p'}},  // extended timestamp
      {kFlvTagAudio, 0x01000000, {0xAF, 0x00, 0x12, 0x10}},    // a later header wins
  });
  auto f = parseFLV(sp(file));
  ASSERT_TRUE(f.ok()) << f.error().message();
  // Stops the test here if a header is absent, since the next lines dereference both pointers.
  ASSERT_TRUE(f->videoSeqHeader && f->audioSeqHeader);
  EXPECT_EQ(*f->videoSeqHeader, (Bytes{0x17, 0x00, 0, 0, 0, 1}));
  EXPECT_EQ(*f->audioSeqHeader, (Bytes{0xAF, 0x00, 0x12, 0x10}));
  ASSERT_EQ(f->frames.size(), 3u);
  EXPECT_EQ(f->frames[0].kind, PacketKind::video);
  // Frame timestamps stay as they are in the file. They are not shifted to start at 0, although
  // the duration is measured from the first tag.
  EXPECT_EQ(f->frames[0].tsMs, 100u);
  EXPECT_EQ(*f->frames[0].payload, (Bytes{0x17, 0x01, 0, 0, 0, 'k'}));
  EXPECT_EQ(f->frames[1].kind, PacketKind::audio);
  EXPECT_EQ(f->frames[1].tsMs, 121u);
  // FLV stores the low 24 bits and the high 8 bits of a timestamp apart. Without the high byte
  // this frame would read as 16 ms. The audio header after it has a smaller timestamp, so the
  // duration must come from the maximum and not from the last tag.
  EXPECT_EQ(f->frames[2].tsMs, 0x01000010u);
  // Largest timestamp of any tag minus the first tag's (the script tag).
  EXPECT_EQ(f->durationMs, 0x01000010u - 100u);
}

// An audio tag is a header when its high nibble is 10 (AAC) and its second byte is 0; 0xAE shows
// that the low nibble doesn't matter. For video, 0x17 followed by 0 is a header, while 0x27
// followed by 0 stays a frame. Bodies too short to hold the second byte are kept as frames.
TEST(ParseFLV, TagClassification) {
  struct Case {
    std::uint8_t type;
    Bytes body;
    int expect;  // 0 audio frame, 1 video frame, 2 audio header, 3 video header, -1 skipped
  };
  const std::vector<Case> cases = {
      {kFlvTagAudio, {0xAF, 0x00, 1}, 2},  {kFlvTagAudio, {0xAE, 0x00}, 2},
      {kFlvTagAudio, {0xAF, 0x01, 1}, 0},  {kFlvTagAudio, {0x2F, 0x00, 1}, 0},  // MP3
      {kFlvTagAudio, {0xAF}, 0},           {kFlvTagAudio, {}, 0},
      {kFlvTagVideo, {0x17, 0x00, 1}, 3},  {kFlvTagVideo, {0x17, 0x01, 1}, 1},
      {kFlvTagVideo, {0x27, 0x00, 1}, 1},  {kFlvTagVideo, {0x17}, 1},
      {kFlvTagScript, {2, 0, 1, 'x'}, -1}, {7, {1, 2, 3}, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A plain video frame first so that every file has at least one frame.
    auto file = buildFlv({{kFlvTagVideo, 0, {0x27, 0x01, 9}}, {c.type, 40, c.body}});
    auto f = parseFLV(sp(file));
    ASSERT_TRUE(f.ok()) << i;
    // Leaves out the plain video frame that opens each file, so extra is 1 when the tested tag
    // became a frame and 0 otherwise.
    size_t extra = f->frames.size() - 1;
    bool aHdr = f->audioSeqHeader != nullptr, vHdr = f->videoSeqHeader != nullptr;
    switch (c.expect) {
      case 0:
      case 1:
        ASSERT_EQ(extra, 1u) << i;
        // The expected values 0 and 1 double as the numeric values of PacketKind, so this line
        // depends on audio being 0 and video being 1.
        EXPECT_EQ(int(f->frames[1].kind), c.expect) << i;
        EXPECT_EQ(*f->frames[1].payload, c.body) << i;
        EXPECT_FALSE(aHdr || vHdr) << i;
        break;
      case 2:
        EXPECT_EQ(extra, 0u) << i;
        ASSERT_TRUE(aHdr) << i;
        EXPECT_EQ(*f->audioSeqHeader, c.body) << i;
        break;
      case 3:
        EXPECT_EQ(extra, 0u) << i;
        ASSERT_TRUE(vHdr) << i;
        EXPECT_EQ(*f->videoSeqHeader, c.body) << i;
        break;
      default:
        EXPECT_EQ(extra, 0u) << i;
        EXPECT_FALSE(aHdr || vHdr) << i;
    }
    // The two tags are at 0 and 40 ms, so the length is 40 even when the second one is a header or
    // is skipped.
    EXPECT_EQ(f->durationMs, 40u) << i;  // every tag counts for the length
  }
}

// Two messages are told apart: data without a usable FLV signature and header, and a valid FLV
// that yields no frame. Sequence headers alone don't count as frames.
TEST(ParseFLV, Errors) {
  const std::string notFlv = "ce n'est pas un fichier FLV valide";
  const std::string noFrames = "aucune frame trouvée dans le clip généré";
  struct Case {
    Bytes data;
    std::string err;
  };
  Bytes headerOnly = buildFlv({});
  Bytes scriptOnly = buildFlv({{kFlvTagScript, 0, {2, 0, 1, 'x'}}});
  Bytes headersOnly = buildFlv({{kFlvTagVideo, 0, {0x17, 0, 1}}, {kFlvTagAudio, 0, {0xAF, 0, 1}}});
  Bytes hugeHeaderLen = buildFlv({{kFlvTagVideo, 0, {0x27, 1}}});
  // Bytes 5 to 8 hold the header length, which tells where the tags begin. Set to 0xFFFFFFFF it
  // points far past the end, so the parser must find no tag rather than read out of bounds.
  hugeHeaderLen[5] = hugeHeaderLen[6] = hugeHeaderLen[7] = hugeHeaderLen[8] = 0xFF;
  const std::vector<Case> cases = {
      {{}, notFlv},
      {{'F', 'L', 'V'}, notFlv},
      {{'F', 'L', 'V', 1, 5, 0, 0, 0}, notFlv},  // 8 bytes: too short
      {{'f', 'l', 'v', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, notFlv},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D}, notFlv},
      {headerOnly, noFrames},
      {scriptOnly, noFrames},
      {headersOnly, noFrames},
      {hugeHeaderLen, noFrames},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto f = parseFLV(sp(cases[i].data));
    ASSERT_FALSE(f.ok()) << i;
    EXPECT_EQ(f.error().message(), cases[i].err) << i;
  }
}

// A tag counts as soon as its body is complete, even if the 4-byte size after it is cut off. The
// first body ends at 13 + 11 + 4 = 28 and the second at 32 + 11 + 5 = 48, so a cut at 47 gives the
// error and a cut at 48 gives one frame.
TEST(ParseFLV, TruncatedLastTagIsIgnoredAtEveryCut) {
  std::vector<TagSpec> tags = {
      {kFlvTagVideo, 0, {0x17, 0x00, 1, 2}},  {kFlvTagVideo, 0, {0x17, 0x01, 3, 3, 3}},
      {kFlvTagAudio, 10, {0xAF, 0x01, 4}},    {kFlvTagVideo, 33, {0x27, 0x01, 5, 5, 5, 5, 5}},
      {kFlvTagAudio, 43, {0xAF, 0x01, 6, 6}},
  };
  Bytes file = buildFlv(tags);
  // End offset of each tag's body.
  std::vector<size_t> ends;
  // The tags start after the 9-byte file header and the 4-byte size field that precedes the first
  // tag.
  size_t off = 13;
  for (auto& t : tags) {
    ends.push_back(off + 11 + t.body.size());
    off += 11 + t.body.size() + 4;
  }
  // Starts at 9 because a shorter piece has no complete file header and would give the other error
  // message. The last pass reads the whole file.
  for (size_t cut = 9; cut <= file.size(); ++cut) {
    Bytes part(file.begin(), file.begin() + cut);
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) ++complete;
    auto f = parseFLV(sp(part));
    size_t frames = complete == 0 ? 0 : complete - 1;  // the first tag is a header
    if (frames == 0) {
      ASSERT_FALSE(f.ok()) << cut;
      EXPECT_EQ(f.error().message(), "aucune frame trouvée dans le clip généré");
      continue;
    }
    ASSERT_TRUE(f.ok()) << cut;
    ASSERT_EQ(f->frames.size(), frames) << cut;
    // The first tag is at 0, so the duration equals the timestamp of the last complete tag.
    EXPECT_EQ(f->durationMs, tags[complete - 1].ts) << cut;
    EXPECT_EQ(*f->frames.back().payload, tags[complete - 1].body) << cut;
  }
}

// A real clip made by ffmpeg, read whole, then cut short, then a file of
// another format.
TEST(ParseFLVFile, RealFfmpegClipTruncatedAndForeignFiles) {
  test::TempDir dir;
  auto flv = dir / "clip.flv";
  ASSERT_EQ(test::makeSmallFlv(flv), "");

  auto whole = parseFLVFile(flv);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_TRUE(whole->videoSeqHeader && whole->audioSeqHeader);
  EXPECT_EQ((*whole->videoSeqHeader)[0], 0x17);
  // The high nibble of the first audio byte is the sound format, and 10 means AAC.
  EXPECT_EQ((*whole->audioSeqHeader)[0] >> 4, 10);
  size_t video = 0, audio = 0;
  const FillerFrame* firstVideo = nullptr;
  for (auto& fr : whole->frames) {
    if (fr.kind == PacketKind::audio) {
      audio++;
    } else if ((*fr.payload)[1] == 1) {  // AVC NALUs (the muxer adds an end-of-sequence tag)
      video++;
      if (!firstVideo) firstVideo = &fr;
    }
  }
  EXPECT_EQ(video, 25u);
  EXPECT_GE(audio, 40u);  // ~47 AAC frames of 1024 samples in one second
  EXPECT_GE(whole->durationMs, 900u);
  EXPECT_LE(whole->durationMs, 1100u);
  ASSERT_NE(firstVideo, nullptr);
  EXPECT_EQ((*firstVideo->payload)[0], 0x17);  // starts on a keyframe

  auto data = test::readText(flv);
  auto cutFile = dir / "cut.flv";
  // Cutting at two thirds of the bytes can land inside a tag. The frames before the cut must still
  // be read, with the same payloads as in the whole file.
  test::writeText(cutFile, data.substr(0, data.size() * 2 / 3));
  auto cut = parseFLVFile(cutFile);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_LT(cut->frames.size(), whole->frames.size());
  EXPECT_GT(cut->frames.size(), whole->frames.size() / 2);
  for (size_t i = 0; i < cut->frames.size(); ++i)
    ASSERT_EQ(*cut->frames[i].payload, *whole->frames[i].payload) << i;

  auto png = dir / "pic.png";
  auto r =
      platform::runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                            "-i", "color=c=red:size=32x32", "-frames:v", "1", png.string()},
                           opts());
  ASSERT_TRUE(r.ok() && r->exitCode == 0);
  auto notFlv = parseFLVFile(png);
  ASSERT_FALSE(notFlv.ok());
  EXPECT_EQ(notFlv.error().message(), "ce n'est pas un fichier FLV valide");

  EXPECT_FALSE(parseFLVFile(dir / "absent.flv").ok());
}

}  // namespace
}  // namespace brivo::relay
