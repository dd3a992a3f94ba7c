// Our client against our server on loopback: bytes intact end to end,
// refusals reported, and a stalled or garbage peer never blocks or crashes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <utility>

#include "rtmp/chunk.h"
#include "rtmp/message.h"
#include "rtmp/rtmp.h"
#include "server_support.h"
#include "support/testsupport.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;
using rtmp::Client;

std::unique_ptr<Client> publisher(TestServer& s, rtmp::DialOptions opt, std::uint32_t& stream) {
  auto c = Client::dial(fmt::format("127.0.0.1:{}", s.port()), opt, makeNullLogger());
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return nullptr;
  EXPECT_TRUE((*c)->connect({.app = "live",
                             .tcUrl = s.url(""),
                             .flashVer = "FMLE/3.0 (compatible; FMSc/1.0)",
                             .type = "nonprivate"})
                  .ok());
  auto id = (*c)->createStream(4096);
  EXPECT_TRUE(id.ok());
  stream = id.value_or(0);
  EXPECT_TRUE((*c)->publish(stream, "key").ok());
  return std::move(c.value());
}

SharedBytes pattern(size_t n, int seed) {
  ByteVec b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return makeShared(std::move(b));
}

// How a test writes its messages.
enum class WriteMode { oneByOne, oneBatch, batchesThatDoNotWait };

Status writeAll(Client& c, std::uint32_t stream, const std::vector<rtmp::MediaMessage>& msgs,
                WriteMode mode) {
  switch (mode) {
    case WriteMode::oneByOne:
      for (const auto& m : msgs) {
        Status st = m.kind == rtmp::MediaKind::audio ? c.writeAudio(stream, m.timestamp, m.payload)
                    : m.kind == rtmp::MediaKind::video
                        ? c.writeVideo(stream, m.timestamp, m.payload)
                        : c.writeDataFrame(stream, m.timestamp, m.payload);
        if (!st) return st;
      }
      return okStatus();
    case WriteMode::oneBatch:
      return c.writeMedia(stream, msgs);
    case WriteMode::batchesThatDoNotWait:
      for (size_t i = 0; i < msgs.size(); i += 3) {
        auto part = std::span(msgs).subspan(i, std::min<size_t>(3, msgs.size() - i));
        if (auto st = c.writeMedia(stream, part, false); !st) return st;
      }
      return c.finishWrite();
  }
  return okStatus();
}

TEST(RtmpLoopback, EveryMessageArrivesIntact) {
  ByteVec meta{0x02, 0x00, 0x0a, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x05};
  using K = rtmp::MediaKind;
  const std::vector<rtmp::MediaMessage> sent = {
      {K::dataFrame, 0, makeShared(meta)},
      {K::video, 0, pattern(45, 1)},
      {K::audio, 0, pattern(7, 2)},
      {K::video, 33, pattern(3'000'000, 3)},
      {K::audio, 23, pattern(400, 4)},
      {K::video, 0xFFFFFE, pattern(4096, 5)},
      {K::video, 0x1000000, pattern(4097, 6)},
      {K::audio, 0x1000001, pattern(0, 7)},
      {K::video, 0xFFFFFFFF, pattern(9000, 8)},
      {K::video, 3, pattern(100, 9)},  // timestamps wrap
  };
  for (WriteMode mode :
       {WriteMode::oneByOne, WriteMode::oneBatch, WriteMode::batchesThatDoNotWait}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TestServer server;
    std::uint32_t stream = 0;
    auto c = publisher(server, {}, stream);
    ASSERT_TRUE(c);
    auto status = c->waitForStatus(10s);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(*status, "NetStream.Publish.Start");
    Status st = writeAll(*c, stream, sent, mode);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(c->writePending());
    auto rec = server.rec();
    ASSERT_TRUE(rec->waitFor([&] { return rec->media.size() == sent.size(); }, 30s));
    std::lock_guard lk(rec->mu);
    const std::uint8_t types[] = {8, 9, 18};
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(rec->media[i].type, types[static_cast<int>(sent[i].kind)]) << i;
      EXPECT_EQ(rec->media[i].timestamp, sent[i].timestamp) << i;
      EXPECT_EQ(*rec->media[i].payload, *sent[i].payload) << i;
    }
    EXPECT_TRUE(rec->hasEvent("connect:live:" + server.url("") +
                              ":FMLE/3.0 (compatible; FMSc/1.0):nonprivate"));
    EXPECT_TRUE(rec->hasEvent("publish:key:live"));
  }
}

TEST(RtmpLoopback, RefusalsReachTheClient) {
  TestServer server(
      {.onConnect =
           [](const rtmp::ConnectRequest& r) {
             return r.app == "live" ? okStatus() : Status(Error("application inconnue"));
           },
       .onPublish = [](const std::string&) { return Status(Error("relais Twitch impossible")); }});
  auto c = Client::dial(fmt::format("127.0.0.1:{}", server.port()), {}, makeNullLogger());
  ASSERT_TRUE(c.ok());
  auto st = (*c)->connect({.app = "other", .tcUrl = "rtmp://x/other"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("NetConnection.Connect.Rejected : application inconnue"),
            std::string::npos)
      << st.error().message();

  std::uint32_t stream = 0;
  auto p = publisher(server, {}, stream);
  ASSERT_TRUE(p);
  auto status = p->waitForStatus(10s);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "NetStream.Publish.Denied : relais Twitch impossible");
}

TEST(RtmpLoopback, DialErrors) {
  struct Case {
    std::string address;
    std::string message;
  };
  int closedPort = freePort();
  // A listener that accepts (in the backlog) and never answers the handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<Case> cases = {
      {fmt::format("127.0.0.1:{}", mute.local_endpoint().port()), "délai de lecture dépassé"},
      {"live.twitch.tv", "adresse sans port : \"live.twitch.tv\""},
      {"127.0.0.1:", "adresse invalide"},
      {fmt::format("127.0.0.1:{}", closedPort), "connexion refusée"},
  };
  for (const auto& k : cases) {
    auto c = Client::dial(k.address, {.timeout = 1s}, makeNullLogger());
    ASSERT_FALSE(c.ok()) << k.address;
    EXPECT_NE(c.error().message().find(k.message), std::string::npos) << c.error().message();
  }
}

// A raw TCP peer: true when the server closed the connection within 20 s.
bool serverCloses(boost::asio::ip::tcp::socket& s) {
  s.non_blocking(false);
  std::uint8_t buf[8192];
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(buf), ec);
    if (ec) return true;
  }
  return false;
}

TEST(RtmpLoopback, GarbageOrSilenceEndsOnlyThatConnection) {
  TestServer server({}, {.handshakeTimeout = 500ms});
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                   static_cast<unsigned short>(server.port()));

  // A healthy publisher stays connected throughout.
  std::uint32_t stream = 0;
  auto good = publisher(server, {}, stream);
  ASSERT_TRUE(good);

  tcp::socket silent(io);
  silent.connect(ep);
  boost::asio::write(silent, boost::asio::buffer(std::string(10, '\x03')));  // then nothing

  tcp::socket garbage(io);
  garbage.connect(ep);
  ByteVec junk(1 + 2 * 1536, 3);
  junk.insert(junk.end(), {0x44, 0, 0, 0, 0, 0, 9, 9});  // type 1 chunk with no type 0 before it
  boost::asio::write(garbage, boost::asio::buffer(junk));

  EXPECT_TRUE(serverCloses(silent));
  EXPECT_TRUE(serverCloses(garbage));
  auto rec = server.rec();
  ASSERT_TRUE(rec->waitFor([&] { return rec->closed >= 2; }, 10s));  // both had a handler
  {
    std::lock_guard lk(rec->mu);
    std::string all = fmt::format("{}", fmt::join(rec->events, " | "));
    EXPECT_NE(all.find("sans en-tête précédent"), std::string::npos) << all;
    EXPECT_NE(all.find("délai de lecture dépassé"), std::string::npos) << all;
  }
  // The healthy publisher still works.
  ASSERT_TRUE(good->writeVideo(stream, 0, pattern(1000, 1)).ok());
  ASSERT_TRUE(rec->waitFor([&] { return rec->media.size() == 1; }, 10s));
}

// A server whose handler stops reading: the client's writes fill the socket
// buffers and must give up at their deadline, or when closed from elsewhere.
struct Stalled {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  }
  void open() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

// Opens a stall when the test ends, even on a failed assertion: the
// server's connection thread must not stay stuck in its handler.
struct OpenOnExit {
  std::shared_ptr<Stalled> stall;
  ~OpenOnExit() { stall->open(); }
};

TEST(RtmpLoopback, WritesToAStalledPeerTimeOut) {
  auto stall = std::make_shared<Stalled>();
  TestServer server({.onVideo = [stall] { stall->wait(); }});
  std::uint32_t stream = 0;
  auto c = publisher(server, {.writeTimeout = 500ms}, stream);
  ASSERT_TRUE(c);
  auto frame = pattern(1 << 20, 1);
  Status st;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && st.ok(); ++i) st = c->writeVideo(stream, i * 33, frame);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "délai d'écriture dépassé");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(c->writeAudio(stream, 0, pattern(10, 1)).ok());  // the connection is over
  stall->open();
}

TEST(RtmpLoopback, CloseFromAnotherThreadInterruptsAWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine a send blocked on a stalled peer outlives closesocket (Windows "
                  "aborts it); the Linux build runs this test";
#endif
  auto stall = std::make_shared<Stalled>();
  TestServer server({.onVideo = [stall] { stall->wait(); }});
  std::uint32_t stream = 0;
  OpenOnExit reopen{stall};
  auto c = publisher(server, {.writeTimeout = 120s}, stream);
  ASSERT_TRUE(c);
  // The socket filled first, without waiting: the writer's next write waits
  // for a peer that reads no more.
  int filled = 0;
  for (; filled < 200 && !c->writePending(); ++filled) {
    const rtmp::MediaMessage m{rtmp::MediaKind::video, static_cast<std::uint32_t>(filled * 33),
                               pattern(1 << 20, filled)};
    ASSERT_TRUE(c->writeMedia(stream, std::span(&m, 1), false).ok()) << filled;
  }
  ASSERT_TRUE(c->writePending()) << "the socket never filled";
  std::atomic<bool> writing{false};
  Status st;
  std::thread writer([&] {
    auto frame = pattern(1 << 20, 1);
    writing = true;
    for (int i = 0; i < 1000 && st.ok(); ++i) st = c->writeVideo(stream, (filled + i) * 33, frame);
  });
  EXPECT_TRUE(eventually([&] { return writing.load(); }, 10s));
  auto start = std::chrono::steady_clock::now();
  c->close();
  writer.join();
  EXPECT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  stall->open();
}

// Writes that do not wait: once the socket is full the rest waits for
// finishWrite(), which completes it when the peer reads again, or gives up
// at the write deadline. Frames under 1 MiB are gathered into the client's
// own buffer before the write, larger ones are written from the payloads:
// both must come out whole and in order.
TEST(RtmpLoopback, AWriteThatDoesNotWaitEndsLaterOrAtItsDeadline) {
  for (auto [peerComesBack, frameSize] :
       {std::pair{true, size_t{1} << 20}, std::pair{true, size_t{512} << 10},
        std::pair{false, size_t{1} << 20}}) {
    SCOPED_TRACE(fmt::format("peer comes back: {}, frames of {} bytes", peerComesBack, frameSize));
    auto stall = std::make_shared<Stalled>();
    TestServer server({.onVideo = [stall] { stall->wait(); }});
    OpenOnExit reopen{stall};
    std::uint32_t stream = 0;
    auto c = publisher(server, {.writeTimeout = 1s}, stream);
    ASSERT_TRUE(c);
    std::vector<rtmp::MediaMessage> frames;
    int written = 0;
    for (; written < 200 && !c->writePending(); ++written) {
      const rtmp::MediaMessage m{rtmp::MediaKind::video, static_cast<std::uint32_t>(written * 33),
                                 pattern(frameSize, written)};
      frames.push_back(m);
      ASSERT_TRUE(c->writeMedia(stream, std::span(&m, 1), false).ok()) << written;
    }
    ASSERT_TRUE(c->writePending()) << "the socket never filled";
    if (!peerComesBack) {
      // The kernel may still find room as its buffers grow: keep writing
      // until the peer's silence is noticed.
      Status st = c->finishWrite();
      for (int i = 0; i < 100 && st.ok(); ++i) {
        const rtmp::MediaMessage m{rtmp::MediaKind::video, static_cast<std::uint32_t>(i * 33),
                                   pattern(1 << 20, i)};
        st = c->writeMedia(stream, std::span(&m, 1), false);
        if (st.ok()) st = c->finishWrite();
      }
      const bool timedOut = !st.ok() && st.error().message() == "délai d'écriture dépassé";
      const bool over = !c->writeAudio(stream, 0, pattern(10, 1)).ok();
      stall->open();
      EXPECT_TRUE(timedOut) << (st.ok() ? "ok" : st.error().message());
      EXPECT_TRUE(over);  // the connection is over
      continue;
    }
    stall->open();
    ASSERT_TRUE(c->finishWrite().ok());
    EXPECT_FALSE(c->writePending());
    ASSERT_TRUE(c->writeAudio(stream, 1, pattern(10, 1)).ok());
    auto rec = server.rec();
    ASSERT_TRUE(rec->waitFor([&] { return rec->media.size() == frames.size() + 1; }, 60s));
    std::lock_guard lk(rec->mu);
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(rec->media[i].timestamp, frames[i].timestamp) << i;
      ASSERT_EQ(*rec->media[i].payload, *frames[i].payload) << i;
    }
  }
}

// The read deadline, pushed back by every read, only ends a connection
// that stopped sending.
TEST(RtmpLoopback, TheIdleDeadlineFollowsTheTraffic) {
  TestServer server({}, {.idleTimeout = 1s});
  std::uint32_t stream = 0;
  auto c = publisher(server, {}, stream);
  ASSERT_TRUE(c);
  auto rec = server.rec();
  for (int i = 0; i < 30; ++i) {  // 3 s: three idle deadlines' worth
    ASSERT_TRUE(c->writeAudio(stream, i, pattern(10, i)).ok());
    std::this_thread::sleep_for(100ms);
    std::lock_guard lk(rec->mu);
    ASSERT_EQ(rec->closed, 0) << "closed while sending, after message " << i;
  }
  ASSERT_TRUE(rec->waitFor([&] { return rec->closed == 1; }, 10s));
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->media.size(), 30u);
  EXPECT_TRUE(rec->hasEvent("close:lecture : délai de lecture dépassé")) << rec->events.back();
}

// Stopping the server ends the connections that wait for their peer's next
// bytes at once, not at their deadlines: a publisher between two messages,
// and a peer that stopped halfway through its handshake.
TEST(RtmpLoopback, StoppingTheServerEndsConnectionsWaitingToRead) {
  auto server = std::make_unique<TestServer>(
      HandlerHooks{}, rtmp::ServerOptions{.handshakeTimeout = 60s, .idleTimeout = 60s});
  auto rec = server->rec();
  std::uint32_t stream = 0;
  auto c = publisher(*server, {}, stream);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeAudio(stream, 0, pattern(100, 1)).ok());
  // The publisher's message handed over: it is back in its read, and every
  // later read is the other connection's.
  size_t reads = 0;
  ASSERT_TRUE(rec->waitFor(
      [&] {
        reads = rec->reads;
        return rec->media.size() == 1;
      },
      10s));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket halfway(io);
  halfway.connect(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())});
  boost::asio::write(halfway, boost::asio::buffer(std::string(10, '\x03')));
  // Its bytes handed to its session, it is back in its read too.
  ASSERT_TRUE(rec->waitFor([&] { return rec->reads > reads; }, 10s));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.reset();
    stopped = true;
  });
  const bool stoppedSoon = eventually([&] { return stopped.load(); }, 10s);
  stopper.join();
  ASSERT_TRUE(stoppedSoon);
  EXPECT_TRUE(serverCloses(halfway));
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->closed, 2);
  // Ended by the stop, not by a deadline (the system's own words for the
  // close differ under Wine).
  const std::string all = fmt::format("{}", fmt::join(rec->events, " | "));
  EXPECT_TRUE(rec->hasEvent("close:lecture : ")) << all;
  EXPECT_TRUE(rec->hasEvent("close:poignée de main : ")) << all;
  EXPECT_EQ(all.find("délai"), std::string::npos) << all;
}

// A handler that takes its input late (paced reads) still gets every
// message, whole and in order, messages larger than a read included.
TEST(RtmpLoopback, PacedInputLosesNothing) {
  TestServer server({.inputPacing = 30ms});
  std::uint32_t stream = 0;
  auto c = publisher(server, {}, stream);
  ASSERT_TRUE(c);
  std::vector<rtmp::MediaMessage> sent;
  for (int i = 0; i < 120; ++i) {
    const size_t size = i % 10 == 0 ? 300'000 : static_cast<size_t>(200 + 97 * i);
    sent.push_back({i % 2 ? rtmp::MediaKind::audio : rtmp::MediaKind::video,
                    static_cast<std::uint32_t>(i * 10), pattern(size, i)});
  }
  for (size_t i = 0; i < sent.size(); i += 4) {
    ASSERT_TRUE(c->writeMedia(stream, std::span(sent).subspan(i, 4)).ok());
    if (i % 16 == 0) std::this_thread::sleep_for(5ms);
  }
  auto rec = server.rec();
  ASSERT_TRUE(rec->waitFor([&] { return rec->media.size() == sent.size(); }, 60s));
  std::lock_guard lk(rec->mu);
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(rec->media[i].timestamp, sent[i].timestamp) << i;
    ASSERT_EQ(*rec->media[i].payload, *sent[i].payload) << i;
  }
}

// What one read brings is handed over, then the handler hears that the read
// is over (the relay writes it on as one).
TEST(RtmpLoopback, TheEndOfEachReadFollowsItsMessages) {
  TestServer server({.inputPacing = 500ms});
  std::uint32_t stream = 0;
  auto c = publisher(server, {}, stream);
  ASSERT_TRUE(c);
  // Sent one by one while the server waits out its pacing: they wait together.
  for (std::uint32_t i = 0; i < 4; ++i) {
    rtmp::MediaMessage m{rtmp::MediaKind::video, i * 16, pattern(300, static_cast<int>(i))};
    ASSERT_TRUE(c->writeMedia(stream, std::span(&m, 1)).ok());
  }
  auto rec = server.rec();
  ASSERT_TRUE(rec->waitFor(
      [&] { return !rec->mediaAtReadEnd.empty() && rec->mediaAtReadEnd.back() == 4; }, 10s));
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->media.size(), 4u);
  // Each end follows whole messages, and messages that waited together in
  // the socket were handed over together (not four reads of one).
  EXPECT_LT(rec->mediaAtReadEnd.size(), 4u);
  EXPECT_TRUE(std::is_sorted(rec->mediaAtReadEnd.begin(), rec->mediaAtReadEnd.end()));
}

// Encoders write a chunk header, then its body, in pieces: the server waits
// for the header and the start of the body, then for the rest of the
// message, instead of reading each piece as it comes.
TEST(RtmpLoopback, AMessageWrittenInPiecesIsReadOnce) {
  TestServer server;
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                          static_cast<unsigned short>(server.port())));
  using rtmp::amf0::Value;
  ByteVec hello(1 + 2 * 1536, 0);  // C0 C1 C2
  hello[0] = 3;
  rtmp::ChunkWriter w;
  auto command = [&](std::uint32_t streamId, const std::string& name, double txn,
                     std::vector<rtmp::amf0::Value> args) {
    w.write(3, rtmp::kCommandAmf0, 0, streamId, rtmp::commandBody(name, txn, args), hello);
  };
  command(0, "connect", 1, {Value::makeObject({{"app", Value::makeString("live")}})});
  command(0, "createStream", 2, {Value::makeNull()});
  command(1, "publish", 0,
          {Value::makeNull(), Value::makeString("key"), Value::makeString("live")});
  boost::asio::write(s, boost::asio::buffer(hello));
  // The answer to the publish goes out after the read that brought it.
  std::string answers;
  while (answers.find("NetStream.Publish.Start") == std::string::npos) {
    char buf[4096];
    boost::system::error_code ec;
    const size_t n = s.read_some(boost::asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    answers.append(buf, n);
  }
  auto rec = server.rec();
  size_t readsBefore = 0;
  {
    std::lock_guard lk(rec->mu);
    readsBefore = rec->reads;
  }

  ByteVec video;
  const SharedBytes body = pattern(1000, 3);
  w.write(6, rtmp::kVideo, 0, 1, *body, video);
  ASSERT_EQ(video.size(), 1019u);
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 12}, {12, 20}, {20, 600}, {600, 1019}}) {
    boost::asio::write(s, boost::asio::buffer(video.data() + from, to - from));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(rec->waitFor([&] { return rec->media.size() == 1; }, 10s));
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(*rec->media[0].payload, *body);
#if defined(__linux__)
  EXPECT_EQ(rec->reads - readsBefore, 2u);
#endif
}

}  // namespace
}  // namespace brivo::test
