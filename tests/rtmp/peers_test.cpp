// The RTMP library against real peers: ffmpeg publishing into our server and
// pulling from it, our client publishing into nginx-rtmp (plain and behind a
// TLS front) with ffprobe decoding what nginx serves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "media_support.h"
#include "nginx_support.h"
#include "platform/process.h"
#include "rtmp/rtmp.h"
#include "server_support.h"
#include "support/testsupport.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;

// Keeps audio (8) and video (9) tags in file order and drops the others, so script tags can't
// shift the index-by-index comparisons the tests make.
std::vector<FlvTag> mediaTags(const std::vector<FlvTag>& tags) {
  std::vector<FlvTag> out;
  for (const auto& t : tags)
    if (t.type == 8 || t.type == 9) out.push_back(t);
  return out;
}

// For the H.264 and AAC used here, the second body byte is the packet type, and 0 marks the
// decoder configuration. A body shorter than two bytes counts as an ordinary tag.
bool isSequenceHeader(const FlvTag& t) { return t.body.size() >= 2 && t.body[1] == 0; }

// nginx writes the codec headers it holds when a recording opens, then the
// same headers again as they arrive: drop repeats of an identical header.
std::vector<FlvTag> withoutRepeatedHeaders(const std::vector<FlvTag>& tags) {
  std::vector<FlvTag> out;
  for (const auto& t : tags) {
    // Only headers are compared with what was kept, so two identical frames both survive. The
    // timestamp is left out of the comparison because a repeat can come at another time. With H
    // the header and A, B frames, H A H B becomes H A B, and the first H keeps its timestamp.
    bool repeat = isSequenceHeader(t) && std::any_of(out.begin(), out.end(), [&](const FlvTag& o) {
                    return o.type == t.type && o.body == t.body;
                  });
    if (!repeat) out.push_back(t);
  }
  return out;
}

// The media tags nginx recorded, once there are `count` of them (or after 20 s).
std::vector<FlvTag> waitForRecording(const std::filesystem::path& file, size_t count) {
  // nginx writes the file in its own time, so every pass reads it again from the start. `count`
  // must be the number of tags after repeats are removed. On a timeout the last list read is
  // returned, and the caller's size check then reports how far the recording got.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<FlvTag> tags;
  while (std::chrono::steady_clock::now() < deadline) {
    tags = withoutRepeatedHeaders(mediaTags(readFlvTags(file)));
    if (tags.size() >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  return tags;
}

TEST(RtmpPeers, FfmpegPublishDeliversEveryMediaMessageIntact) {
  TempDir dir;
  TestServer server;
  // The tee muxer hands the same packets to the RTMP publish and to a file.
  std::vector<std::string> argv{"ffmpeg", "-y"};
  auto src = testSourceArgs(3);
  argv.insert(argv.end(), src.begin(), src.end());
  // FLV carries the codec configuration in separate header tags. The tee muxer does not request
  // that from the encoders by itself, hence the explicit global_header flags for both streams.
  argv.insert(argv.end(), {"-flags:v", "+global_header", "-flags:a", "+global_header", "-f", "tee",
                           fmt::format("[f=flv]{}|[f=flv]{}", server.url("test"),
                                       (dir / "sent.flv").string())});
  auto r = platform::runProcess(argv, {std::chrono::seconds(120)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exitCode, 0) << r->output;

  auto rec = server.rec();
  // waitFor() takes rec->mu itself, so the lock below must come after it: this mutex can't be
  // locked twice by one thread. Once the close is recorded, the lists hold everything this
  // connection delivered.
  ASSERT_TRUE(rec->waitFor([&] { return rec->closed == 1; }, 30s));
  std::lock_guard lk(rec->mu);
  // url("") ends in "/live/", and cutting its last character gives the "/live" form that ffmpeg
  // puts in tcUrl. hasEvent() matches a prefix, so the flashVer and type that follow in the event
  // don't matter here.
  EXPECT_TRUE(rec->hasEvent("connect:live:" + server.url("").substr(0, server.url("").size() - 1)))
      << fmt::format("{}", fmt::join(rec->events, " | "));
  EXPECT_TRUE(rec->hasEvent("publish:test:live"));
  EXPECT_EQ(rec->events.back(), "close:ok");

  auto sent = mediaTags(readFlvTags(dir / "sent.flv"));
  ASSERT_GT(sent.size(), 100u);
  std::vector<RecordedMessage> got;
  bool metadata = false;
  for (const auto& m : rec->media) {
    // `sent` holds no script tags, so data messages must stay out of `got` too. The name fills
    // bytes 3 to 12, after the marker and two length bytes. Each data message overwrites the flag,
    // so the last one decides.
    if (m.type == 18) {
      // "onMetaData" string first: 0x02, length 10.
      metadata = m.payload->size() > 13 &&
                 std::string(m.payload->begin() + 3, m.payload->begin() + 13) == "onMetaData";
      continue;
    }
    got.push_back(m);
  }
  EXPECT_TRUE(metadata);
  // Equal sizes are required before the loop, which indexes both lists with the same i.
  ASSERT_EQ(got.size(), sent.size());
  size_t video = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(got[i].type, sent[i].type) << i;
    ASSERT_EQ(got[i].timestamp, sent[i].timestamp) << i;
    ASSERT_EQ(*got[i].payload, sent[i].body) << i;
    video += sent[i].type == 9;
  }
  // Three seconds give about 90 frames, and the codec header is also a type 9 tag; 85 leaves a
  // little room.
  EXPECT_GE(video, 85u);  // 3 s at 30 fps
}

// The handler records the play and accepts it, but nothing sends media afterwards. ffmpeg would
// have no input to finish on, so it runs as a child that the test kills once the play is seen.
TEST(RtmpPeers, FfmpegPullIsAcceptedWithoutPlayingAnything) {
  TempDir dir;
  TestServer server;
  Child puller({"ffmpeg", "-hide_banner", "-i", server.url("test"), "-t", "1", "-f", "null", "-"},
               dir / "ffmpeg.log");
  auto rec = server.rec();
  ASSERT_TRUE(rec->waitFor([&] { return rec->hasEvent("play:test"); }, 60s))
      << readText(dir / "ffmpeg.log");
  puller.kill();
  // The kill cuts the connection without a goodbye. Waiting for onClose makes sure the session is
  // over before the server is tried again.
  ASSERT_TRUE(rec->waitFor([&] { return rec->closed == 1; }, 30s));

  // The server goes on serving.
  auto c = rtmp::Client::dial(fmt::format("127.0.0.1:{}", server.port()), {}, makeNullLogger());
  ASSERT_TRUE(c.ok()) << c.error().message();
  // A successful connect needs a new accept, a handshake and a command answered by a new handler,
  // so it covers more than an open port.
  EXPECT_TRUE((*c)->connect({.app = "live", .tcUrl = server.url("")}).ok());
}

// Publishes the tags of `file` on a fresh connection; paced in real time when asked.
void publishTags(rtmp::Client& c, std::uint32_t stream, const std::vector<FlvTag>& tags,
                 bool realtime) {
  // Due times are all counted from this one instant, so oversleeping on one tag doesn't add up
  // over the clip. A tag stamped 1000 is due one second after the start, and a tag already late
  // goes out at once.
  auto start = std::chrono::steady_clock::now();
  for (const auto& t : tags) {
    if (realtime) std::this_thread::sleep_until(start + std::chrono::milliseconds(t.timestamp));
    auto body = makeShared(t.body);
    Status st;
    if (t.type == 8)
      st = c.writeAudio(stream, t.timestamp, body);
    else if (t.type == 9)
      st = c.writeVideo(stream, t.timestamp, body);
    else if (t.type == 18)
      st = c.writeDataFrame(stream, t.timestamp, body);
    // A fatal assertion leaves only this function, so the calling test carries on with its next
    // statement after a failed write.
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
}

// The connect request sent to nginx. `port` only fills tcUrl and does not choose the socket: the
// TLS test dials the TLS port and still passes the plain port here.
rtmp::ConnectRequest connectTo(int port) {
  return {.app = "live",
          .tcUrl = fmt::format("rtmp://127.0.0.1:{}/live", port),
          .flashVer = "FMLE/3.0 (compatible; FMSc/1.0)",
          .type = "nonprivate"};
}

TEST(RtmpPeers, ClientPublishesIntoNginxAndFfprobeDecodesIt) {
  TempDir dir;
  ASSERT_TRUE(makeTestFlv(dir / "clip.flv", 4));
  auto tags = readFlvTags(dir / "clip.flv");
  ASSERT_GT(tags.size(), 100u);
  NginxRtmp nginx({.record = true});
  ASSERT_TRUE(nginx.ok()) << nginx.errorText();

  auto c = rtmp::Client::dial(fmt::format("127.0.0.1:{}", nginx.port()), {}, makeNullLogger());
  ASSERT_TRUE(c.ok()) << c.error().message();
  rtmp::Client& client = **c;
  ASSERT_TRUE(client.connect(connectTo(nginx.port())).ok());
  auto stream = client.createStream(4096);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_TRUE(client.publish(*stream, "test").ok());
  // Media must wait for nginx to accept the publish, which it reports in a status message.
  auto status = client.waitForStatus(10s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, "NetStream.Publish.Start");

  // ffprobe reads two seconds of what nginx serves (it does not stop at the
  // end of a live stream by itself).
  Child probe(
      {"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-read_intervals", "%+2",
       "-count_frames", "-show_entries", "stream=codec_type,codec_name,width,height,nb_read_frames",
       "-of", "default=nw=1", nginx.url("test")},
      dir / "probe.txt");
  // Pacing keeps the stream live for about four seconds, which gives ffprobe time to join and read
  // its two. Sent all at once, the clip could be over before ffprobe connects.
  publishTags(client, *stream, tags, true);
  client.close();
  ASSERT_EQ(probe.wait(60s), 0) << readText(dir / "probe.txt") << nginx.errorText();
  std::string probed = readText(dir / "probe.txt");
  EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
  EXPECT_NE(probed.find("width=640"), std::string::npos) << probed;
  EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
  // At least a second of video was decoded after ffprobe joined.
  auto pos = probed.find("codec_type=video");
  ASSERT_NE(pos, std::string::npos);
  // The search starts at the video entry so that the audio stream's frame count isn't picked up if
  // audio is listed first. "nb_read_frames=" is 15 characters long, hence the offset below, and
  // std::stoi stops at the end of the digits.
  auto frames = probed.find("nb_read_frames=", pos);
  ASSERT_NE(frames, std::string::npos);
  EXPECT_GE(std::stoi(probed.substr(frames + 15)), 30) << probed;

  // nginx recorded exactly what was sent.
  auto sent = mediaTags(tags);
  // The recording carries the stream name, here "test". It may still be growing after close(), so
  // it is polled until it holds as many tags as were sent.
  auto recorded = waitForRecording(nginx.recordDir() / "test.flv", sent.size());
  ASSERT_EQ(recorded.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(recorded[i].type, sent[i].type) << i;
    ASSERT_EQ(recorded[i].timestamp, sent[i].timestamp) << i;
    ASSERT_EQ(recorded[i].body, sent[i].body) << i;
  }
}

TEST(RtmpPeers, ClientPublishesOverTlsAndRefusesAWrongName) {
  TempDir dir;
  ASSERT_TRUE(makeTestFlv(dir / "clip.flv", 1));
  auto tags = readFlvTags(dir / "clip.flv");
  NginxRtmp nginx({.record = true, .tlsFront = true});
  ASSERT_TRUE(nginx.ok()) << nginx.errorText();

  // The server's own certificate serves as the trusted CA file. The dial uses "localhost" because
  // the name is checked too, as the refused cases below show.
  rtmp::DialOptions tls{.tls = true, .caFile = nginx.certFile().string()};
  auto c = rtmp::Client::dial(fmt::format("localhost:{}", nginx.tlsPort()), tls, makeNullLogger());
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->connect(connectTo(nginx.port())).ok());
  auto stream = (*c)->createStream(4096);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_TRUE((*c)->publish(*stream, "secure").ok());
  auto status = (*c)->waitForStatus(10s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, "NetStream.Publish.Start");
  // Nobody watches this stream live and only the recording is checked, so the tags go out without
  // pacing.
  publishTags(**c, *stream, tags, false);
  (*c)->close();
  auto recorded = waitForRecording(nginx.recordDir() / "secure.flv", mediaTags(tags).size());
  EXPECT_EQ(recorded.size(), mediaTags(tags).size());

  struct Refused {
    const char* what;
    std::string address;
    rtmp::DialOptions opt;
  };
  // Each case spoils one condition of the dial that succeeded above. The first two trust the
  // certificate but expect another name, given by serverName or taken from the dialled address;
  // the third has the right name but no caFile.
  std::vector<Refused> cases = {
      {"certificate name differs from the dialled name",
       fmt::format("127.0.0.1:{}", nginx.tlsPort()),
       {.tls = true, .serverName = "wrong.example", .caFile = nginx.certFile().string()}},
      {"IP address is not the certificate's name",
       fmt::format("127.0.0.1:{}", nginx.tlsPort()),
       {.tls = true, .caFile = nginx.certFile().string()}},
      {"test certificate unknown to the system store",
       fmt::format("localhost:{}", nginx.tlsPort()),
       {.tls = true}},
  };
  for (const auto& k : cases) {
    auto r = rtmp::Client::dial(k.address, k.opt, makeNullLogger());
    ASSERT_FALSE(r.ok()) << k.what;
    // The error must mention TLS, otherwise a plain connection failure would pass for a refused
    // certificate.
    EXPECT_NE(r.error().message().find("TLS"), std::string::npos)
        << k.what << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace brivo::test
