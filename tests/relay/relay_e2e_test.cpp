// End to end with real peers: ffmpeg publishes into Brivo's relay (our RTMP
// server and the relay handler, in process), the relay publishes into
// nginx-rtmp standing in for Twitch, and the recording nginx makes of what it
// received is read back with ffprobe/ffmpeg and our FLV reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "e2e_support.h"
#include "media/flv.h"
#include "relay/filler_clip.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;

Config relayConfig(int twitchPort, const std::string& key = "test") {
  Config c = defaultConfig();
  c.twitchAddr = fmt::format("127.0.0.1:{}", twitchPort);
  c.twitchApp = "app";
  c.streamKey = key;
  return c;
}

std::vector<FlvTagCopy> ofType(const std::vector<FlvTagCopy>& tags, std::uint8_t type) {
  std::vector<FlvTagCopy> out;
  for (const auto& t : tags)
    if (t.type == type) out.push_back(t);
  return out;
}

// Coded frames only: sequence headers (which ffmpeg and nginx may repeat or
// rewrite per connection) and the end-of-sequence tag left out.
std::vector<FlvTagCopy> framesOf(const std::vector<FlvTagCopy>& tags, std::uint8_t type) {
  std::vector<FlvTagCopy> out;
  for (const auto& t : ofType(tags, type)) {
    if (t.body.size() >= 2 && (t.body[0] == 0x17 || (t.body[0] >> 4) == 10) && t.body[1] == 0)
      continue;
    if (t.body.size() >= 2 && t.body[0] == 0x17 && t.body[1] == 2) continue;
    out.push_back(t);
  }
  return out;
}

void expectNonDecreasing(const std::vector<FlvTagCopy>& tags, const char* what) {
  for (size_t i = 1; i < tags.size(); ++i)
    ASSERT_GE(tags[i].timestamp, tags[i - 1].timestamp)
        << what << " timestamp went backwards at " << i;
}

// Waits for the relay to finish after the publisher ended: Brivo saw OBS
// leave and nginx closed the relayed publish (which closes the recording).
void waitRelayEnd(BrivoRelay& b, FakeTwitch& tw, int disconnects = 1) {
  ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s));
  ASSERT_TRUE(tw.waitLogCount("disconnect", disconnects, 20s)) << tw.log();
}

class RelayE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    ASSERT_TRUE(makeTestFlv(*media_ / "in6.flv", 6));
    ASSERT_TRUE(makeTestFlv(*media_ / "in11.flv", 11));
    ASSERT_TRUE(makeTestFlv(*media_ / "filler.flv", 1, 30, "smptebars=size=320x240:rate=30"));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static TempDir* media_;
  TempDir tmp_;
};
TempDir* RelayE2E::media_ = nullptr;

TEST_F(RelayE2E, AtDelayZeroOutputIsInput) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  BrivoRelay b(relayConfig(tw.port()));
  Child pub = publishFile(*media_ / "in6.flv", b.url(), tmp_ / "ffmpeg.log");
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert. Délai courant : 0.0 s.", 20s))
      << readText(tmp_ / "ffmpeg.log");
  EXPECT_TRUE(b.status().stOBSConnected.load());
  ASSERT_EQ(pub.wait(60s), 0) << readText(tmp_ / "ffmpeg.log");
  waitRelayEnd(b, tw);
  EXPECT_FALSE(b.status().stOBSConnected.load());

  auto in = readTags(*media_ / "in6.flv");
  auto out = readTags(tw.recording("test"));
  for (std::uint8_t type : {media::kFlvTagVideo, media::kFlvTagAudio}) {
    auto a = framesOf(in, type), o = framesOf(out, type);
    // What is still queued when OBS leaves is abandoned, so the very last
    // frames may be missing. Everything else arrives unchanged, in order.
    ASSERT_LE(o.size(), a.size()) << "tag type " << int(type);
    ASSERT_GE(o.size() + 3, a.size()) << "tag type " << int(type);
    for (size_t i = 0; i < o.size(); ++i) {
      ASSERT_EQ(o[i].body, a[i].body) << "tag type " << int(type) << " #" << i;
      ASSERT_EQ(o[i].timestamp, a[i].timestamp) << "tag type " << int(type) << " #" << i;
    }
  }
  EXPECT_EQ(ofType(out, media::kFlvTagVideo).front().timestamp, 0u);
  std::string why;
  EXPECT_TRUE(decodesToEnd(tw.recording("test"), &why)) << why;
  EXPECT_TRUE(b.status().relayErr().empty()) << b.status().relayErr();
}

struct DelayCase {
  const char* name;
  bool filler;
  const char* down;
};

class RelayDelayE2E : public RelayE2E, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(RelayDelayE2E, RaiseThenLowerKeepsTimelineAndDecodes) {
  const DelayCase& c = GetParam();
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  Config cfg = relayConfig(tw.port());
  cfg.transitionDown = c.down;
  cfg.progressivePercent = 100;  // catch 3 s up in 3 s
  BrivoRelay b(cfg);
  auto filler = relay::parseFLVFile(*media_ / "filler.flv");
  ASSERT_TRUE(filler.ok()) << filler.error().message();
  auto clip = std::make_shared<const relay::Filler>(std::move(*filler));
  if (c.filler) {
    b.status().activeFiller.store(clip);
    b.status().stFillerEnabled = true;
  }
  Child pub = publishFile(*media_ / "in11.flv", b.url(), tmp_ / "ffmpeg.log");
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s)) << readText(tmp_ / "ffmpeg.log");
  std::this_thread::sleep_for(2s);
  requestDelay(b.status(), 3);
  if (c.filler) {
    ASSERT_TRUE(b.waitLog(">>> Filler activé (montée en différé).", 10s));
    EXPECT_EQ(b.status().stMode.load(), 1);
    ASSERT_TRUE(b.waitLog(">>> Retour au flux live (différé établi).", 15s));
    EXPECT_EQ(b.status().stMode.load(), 0);
  } else {
    std::this_thread::sleep_for(4s);
  }
  requestDelay(b.status(), 0);
  ASSERT_EQ(pub.wait(60s), 0) << readText(tmp_ / "ffmpeg.log");
  waitRelayEnd(b, tw);

  auto out = readTags(tw.recording("test"));
  auto video = ofType(out, media::kFlvTagVideo);
  ASSERT_GT(video.size(), 100u);
  expectNonDecreasing(video, "video");
  expectNonDecreasing(ofType(out, media::kFlvTagAudio), "audio");
  // Frames of the clip that never occur in the source: x264 can encode an
  // all-skip frame identically in both, which proves nothing either way.
  std::set<std::vector<std::uint8_t>> source;
  for (const auto& t : ofType(readTags(*media_ / "in11.flv"), media::kFlvTagVideo))
    source.insert(t.body);
  std::set<std::vector<std::uint8_t>> clipOnly;
  for (const auto& f : clip->frames)
    if (f.kind == media::PacketKind::video && !source.count(*f.payload))
      clipOnly.insert(*f.payload);
  size_t fillerFrames = 0;
  for (const auto& t : video) fillerFrames += clipOnly.count(t.body);
  if (c.filler) {
    EXPECT_GT(fillerFrames, 30u);  // about 3 s of filler at 30 fps
  } else {
    EXPECT_EQ(fillerFrames, 0u);
    EXPECT_FALSE(b.log()->contains("Filler activé"));
  }
  // The largest gap between video timestamps: the filler fills it, a pause
  // keeps the source spacing (the gap is in wall time only).
  std::uint32_t maxGap = 0;
  for (size_t i = 1; i < video.size(); ++i)
    maxGap = std::max(maxGap, video[i].timestamp - video[i - 1].timestamp);
  EXPECT_LE(maxGap, 100u);
  std::string why;
  EXPECT_TRUE(decodesToEnd(tw.recording("test"), &why)) << why;
  auto probed = probeVideoTimestamps(tw.recording("test"));
  ASSERT_GT(probed.size(), 100u);
  for (size_t i = 1; i < probed.size(); ++i) ASSERT_GE(probed[i], probed[i - 1]) << i;
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayDelayE2E,
                         ::testing::Values(DelayCase{"FillerThenJumpCut", true, "jumpcut"},
                                           DelayCase{"FillerThenProgressive", true, "progressive"},
                                           DelayCase{"PauseThenJumpCut", false, "jumpcut"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivo::test
