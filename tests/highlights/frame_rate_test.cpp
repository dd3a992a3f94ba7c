// The frame rate of a captured stream: OBS's millisecond timestamps give
// ffmpeg a wrong guess (62.5 fps for 60), so the segment carries the rate
// and every clip is made at the stream's own rate, as ffprobe reads it.
#include "highlights/frame_rate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "e2e_support.h"
#include "highlights/render.h"
#include "highlights/ring.h"
#include "highlights/segment.h"
#include "hl_support.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::highlights {

// GoogleTest finds this by the argument's namespace, so it stays beside FrameRate and outside the
// unnamed namespace. A failed comparison then prints 60000/1001, not raw bytes.
void PrintTo(const FrameRate& r, std::ostream* os) { *os << r.text(); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Millisecond decode timestamps of `n` frames at `fps`, as OBS stamps them.
std::vector<std::uint32_t> msStamps(double fps, int n, std::uint32_t start = 5000) {
  std::vector<std::uint32_t> ts;
  // Rounding down makes the gaps uneven: at 60 fps the stamps are 5000, 5016, 5033, 5050, so gaps
  // of 16, 17 and 17 ms. Taken alone, the 16 ms gap reads as 62.5 fps. Each stamp is computed from
  // its index, so the rounding never adds up.
  for (int i = 0; i < n; ++i) ts.push_back(start + std::uint32_t(std::floor(i * 1000.0 / fps)));
  return ts;
}

TEST(FrameRate, FromTimestampsAndMetadata) {
  struct Case {
    std::string what;
    std::vector<std::uint32_t> ts;
    std::optional<FrameRate> rate;
  };
  std::vector<std::uint32_t> dropped = msStamps(60, 600);
  // Frames 100 to 102 go, which leaves 66 ms between frames 99 and 103. The next erase counts in
  // the shortened list, so it takes original frame 303. Frames counted over elapsed time would now
  // give about 59.6 fps, and the expected rate is still exactly 60.
  dropped.erase(dropped.begin() + 100, dropped.begin() + 103);  // three frames lost
  dropped.erase(dropped.begin() + 300);
  const std::vector<Case> cases = {
      {"60", msStamps(60, 600), FrameRate{60}},
      {"59.94", msStamps(60000.0 / 1001, 600), FrameRate{60000, 1001}},
      {"50", msStamps(50, 500), FrameRate{50}},
      {"30", msStamps(30, 300), FrameRate{30}},
      {"29.97", msStamps(30000.0 / 1001, 300), FrameRate{30000, 1001}},
      {"144", msStamps(144, 1400), FrameRate{144}},
      {"60 with frames dropped on the way", dropped, FrameRate{60}},
      {"an odd rate is rounded", msStamps(37.2, 300), FrameRate{37}},
      {"too few frames", msStamps(60, 8), std::nullopt},
  };
  for (const auto& c : cases) {
    // Two steps: the stamps give a raw estimate, then snapping turns it into an exact fraction.
    // With 8 stamps there is no estimate, which must come out as no rate at all.
    auto f = timestampFrameRate(c.ts);
    EXPECT_EQ(f ? snapFrameRate(*f) : std::nullopt, c.rate) << c.what;
  }
  EXPECT_EQ(FrameRate(60000, 1001).text(), "60000/1001");
  EXPECT_EQ(FrameRate(50).text(), "50");
  EXPECT_EQ(parseFrameRate("60000/1001"), FrameRate(60000, 1001));
  // Zero, a zero denominator and trailing text are refused, not read as far as they parse.
  EXPECT_EQ(parseFrameRate("0"), std::nullopt);
  EXPECT_EQ(parseFrameRate("60/0"), std::nullopt);
  EXPECT_EQ(parseFrameRate("60x"), std::nullopt);
  // ffmpeg prints the rate rounded to 59.94; it must come back as the exact 60000/1001.
  EXPECT_EQ(probeFrameRate("Stream #0:0: Video: h264, 1920x1080, 59.94 fps, 59.94 tbr"),
            FrameRate(60000, 1001));

  // OBS's onMetaData (after "@setDataFrame"), and ours read back.
  EXPECT_EQ(metadataFrameRate(onMetaDataBody(59.94005994005994)), 59.94005994005994);
  // A well-formed onMetaData that has a width but no frame rate gives no rate.
  ByteVec noRate;
  rtmp::amf0::encodeString("onMetaData", noRate);
  rtmp::amf0::encode(
      rtmp::amf0::Value::makeEcmaArray({{"width", rtmp::amf0::Value::makeNumber(1920)}}), noRate);
  EXPECT_EQ(metadataFrameRate(noRate), std::nullopt);
  // 0x02 opens an AMF0 string, whose length takes two bytes; the body ends after one. Truncated
  // input must give no rate.
  EXPECT_EQ(metadataFrameRate(ByteVec{0x02, 0xff}), std::nullopt);
}

// A stream encoded at `rate` as OBS would (B-frames, AAC, FLV with
// millisecond timestamps), `seconds` long.
void encodeStream(const fs::path& out, const std::string& rate, double seconds) {
  auto r = platform::runProcess({"ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=320x180:rate=" + rate,
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=48000",
                                 "-t",
                                 std::to_string(seconds),
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "veryfast",
                                 "-bf",
                                 "2",
                                 "-g",
                                 "120",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-f",
                                 "flv",
                                 out.string()},
                                [] {
                                  platform::ProcessOptions o;
                                  o.timeout = 300s;
                                  return o;
                                }());
  // ASSERT returns from this helper only, so the calling test runs on after a failed encode.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exitCode, 0) << r->output;
}

struct Probe {
  std::string rate;  // r_frame_rate
  long frames = 0;
  double seconds = 0;
};
// Has ffprobe decode and count the video frames (-count_frames), not trust a count stored in the
// file. If ffprobe cannot be run, the Probe keeps its empty rate and the caller's comparison with
// the expected rate fails.
Probe probe(const fs::path& clip) {
  auto r = platform::runProcess(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=r_frame_rate,nb_read_frames:format=duration", "-of", "default=nw=1", clip.string()});
  Probe p;
  if (!r) return p;
  // With nw=1 the section markers are left out and each line is key=value, such as
  // r_frame_rate=60/1. Keys are matched by name, so their order does not matter.
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "r_frame_rate") p.rate = v;
    if (k == "nb_read_frames") p.frames = std::atol(v.c_str());
    if (k == "duration") p.seconds = std::atof(v.c_str());
  }
  return p;
}

// Streams at 60, 59.94, 50 and 30 fps pass through the ring into a segment
// (with OBS's onMetaData, or without any), and their clips come out at the
// stream's rate with no frame added.
TEST(FrameRate, ClipsAtTheStreamsRate) {
  test::TempDir dir;
  relay::FFmpegTool ff({}, nullptr);
  struct Case {
    std::string rate;      // as given to the encoder
    bool metadata;         // OBS's onMetaData reached the ring
    std::string expected;  // ffprobe's r_frame_rate of the clips
  };
  const std::vector<Case> cases = {
      {"60", false, "60/1"}, {"60000/1001", false, "60000/1001"}, {"50", false, "50/1"},
      {"30", false, "30/1"}, {"60000/1001", true, "60000/1001"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate + (c.metadata ? " with onMetaData" : " without onMetaData"));
    const fs::path src = dir / fmt::format("src{}.flv", n);
    encodeStream(src, c.rate, 10);
    // A made-up start time: packets are stamped from it, so the snapshot window below does not
    // depend on when the test runs.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    PacketRing ring;
    // Pushed ahead of the media, with the rate as a plain number (59.94...), so the exact
    // 60000/1001 has to be recovered from it. The other cases leave the ring only the packets'
    // timestamps.
    if (c.metadata) {
      auto m = std::make_shared<media::Packet>();
      m->kind = media::PacketKind::metadata;
      m->payload = makeShared(onMetaDataBody(parseFrameRate(c.rate)->fps()));
      m->recvAt = t0;
      ring.push(m);
    }
    for (const auto& p : test::packetsOf(src, t0)) ring.push(p);
    // The window is twice the stream's 10 s, so it takes in all of it.
    RingSnapshot snap = ring.snapshot(t0, t0 + 20s);
    ASSERT_FALSE(snap.packets.empty());
    Play play;
    play.round = 3;
    play.name = "Streamer";
    play.segment = dir / fmt::format("seg{}.flv", n);
    // The rate found by the ring travels inside the segment, where outputFormat meets it again
    // below.
    ASSERT_TRUE(writeSegmentFlv(play.segment, snap.videoHeader, snap.audioHeader, snap.packets,
                                snap.frameRate));
    play.dur = 10;
    // The sped-up stretch makes the play clip shorter than the segment, so the frame check below
    // uses each clip's own measured duration, not 10 s.
    play.offsets = {1, 1.5, 8.5};  // 4 s of dead time between: sped up
    const OutputFormat of = outputFormat(ff, {play}, defaultConfig());
    // Compares exact fractions: 60 in place of 60000/1001 would fail.
    EXPECT_EQ(of.fps, *parseFrameRate(c.rate));
    Config cfg = defaultConfig();
    cfg.hlQuality = "standard";
    Renderer r(ff, renderStyleFrom(cfg, of.fps));
    const fs::path raw = dir / fmt::format("raw{}.mp4", n), card = dir / fmt::format("c{}.png", n),
                   clip = dir / fmt::format("play{}.mp4", n);
    ASSERT_TRUE(r.renderRaw(play.segment, of.width, of.height, raw));
    // The card comes before renderPlay, which takes its path as an input.
    ASSERT_TRUE(r.makeCard(card, play));
    ASSERT_TRUE(r.renderPlay(of.width, of.height, card, clip, play));
    const double fps = parseFrameRate(c.rate)->fps();
    // Both outputs are checked, the plain rendering and the play with its card and speed change,
    // since each is a separate encode.
    for (const auto& f : {raw, clip}) {
      const Probe p = probe(f);
      EXPECT_EQ(p.rate, c.expected) << f;
      // One frame per frame of the stream's time: none repeated.
      EXPECT_NEAR(double(p.frames), p.seconds * fps, 2.0) << f;
    }
    // Numbers the files of each case, as all cases share one folder.
    ++n;
  }
}

}  // namespace
}  // namespace brivo::highlights
