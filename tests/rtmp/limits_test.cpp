// The server's connection limits against local programs that hold
// connections open without ever publishing: publishers still get in (our
// client, and ffmpeg publishing the way OBS does), publishing connections are
// never the ones closed, and a connection that does not publish is closed at
// its deadline.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <numeric>
#include <thread>

#include "media_support.h"
#include "platform/process.h"
#include "rtmp/chunk.h"
#include "rtmp/handshake.h"
#include "rtmp/message.h"
#include "rtmp/rtmp.h"
#include "server_support.h"
#include "support/testsupport.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using rtmp::amf0::Value;

// What a raw peer does once its handshake is done.
struct Behaviour {
  bool ping = false;          // a ping request and an acknowledgement every 50 ms, for ever
  bool createStream = false;  // connect and createStream
  std::string publish;        // then publish this name
  std::string play;           // or play this name
};

// Raw RTMP peers on a thread of their own. Each completes the handshake,
// sends what its Behaviour asks, then a ping request whose answer tells that
// the server has handled all of it, and holds the connection until the
// server closes it.
class Peers {
 public:
  explicit Peers(int port)
      : server_(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        work_(asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {}

  ~Peers() {
    asio::post(io_, [this] {
      std::lock_guard lk(mu_);
      for (auto& p : peers_) {
        boost::system::error_code ec;
        p->timer.cancel();
        p->socket.close(ec);
      }
    });
    work_.reset();
    thread_.join();
  }

  // Opens n peers from `from` (any 127.x.y.z), one after the other: true once
  // the server has answered each.
  bool open(int n, const Behaviour& b, const std::string& from = "127.0.0.1") {
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Peer> p;
      {
        std::lock_guard lk(mu_);
        p = std::make_shared<Peer>(io_, static_cast<int>(peers_.size()));
        peers_.push_back(p);
      }
      asio::post(io_, [this, p, b, from] { start(p, b, from); });
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, 10s, [&] { return p->answered || p->closed; }) || !p->answered)
        return false;
    }
    return true;
  }

  // The peers the server has closed, by opening order.
  std::vector<int> closed() {
    std::lock_guard lk(mu_);
    std::vector<int> out;
    for (const auto& p : peers_)
      if (p->closed) out.push_back(p->index);
    return out;
  }

  bool waitClosed(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(),
                                               [](const auto& p) { return p->closed; })) >= count;
    });
  }

 private:
  struct Peer {
    Peer(asio::io_context& io, int i) : socket(io), timer(io), index(i) {}
    tcp::socket socket;
    asio::steady_timer timer;
    int index;
    rtmp::ChunkWriter writer;
    rtmp::ChunkReader reader;
    ByteVec out;
    ByteVec unread;  // received bytes not parsed yet
    std::vector<rtmp::Message> msgs;
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(16 * 1024);
    // Guarded by Peers::mu_.
    bool answered = false;
    bool closed = false;
  };

  void setState(const std::shared_ptr<Peer>& p, bool answered, bool closed) {
    std::lock_guard lk(mu_);
    p->answered = p->answered || answered;
    p->closed = p->closed || closed;
    cv_.notify_all();
  }

  void start(const std::shared_ptr<Peer>& p, const Behaviour& b, const std::string& from) {
    boost::system::error_code ec;
    p->socket.open(tcp::v4(), ec);
    if (!ec) p->socket.bind({asio::ip::make_address(from), 0}, ec);
    if (ec) return setState(p, false, true);
    p->socket.async_connect(server_, [this, p, b](const boost::system::error_code& ec) {
      if (ec) return setState(p, false, true);
      p->out.assign(1 + rtmp::kHandshakeSize, 0);  // C0 C1
      p->out[0] = rtmp::kRtmpVersion;
      asio::async_write(p->socket, asio::buffer(p->out), [this, p, b](auto ec, std::size_t) {
        if (ec) return setState(p, false, true);
        asio::async_read(p->socket, asio::buffer(p->in.data(), 1 + 2 * rtmp::kHandshakeSize),
                         [this, p, b](auto ec, std::size_t) {
                           if (ec) return setState(p, false, true);
                           p->out.assign(rtmp::kHandshakeSize, 0);  // C2
                           sendAfterHandshake(*p, b);
                           asio::async_write(p->socket, asio::buffer(p->out),
                                             [this, p, b](auto ec, std::size_t) {
                                               if (ec) return setState(p, false, true);
                                               read(p);
                                               if (b.ping) pingLater(p);
                                             });
                         });
      });
    });
  }

  static void sendAfterHandshake(Peer& p, const Behaviour& b) {
    auto command = [&](std::uint32_t streamId, const std::string& name, double txn,
                       std::vector<Value> args) {
      p.writer.write(rtmp::kCsidCommand, rtmp::kCommandAmf0, 0, streamId,
                     rtmp::commandBody(name, txn, args), p.out);
    };
    if (b.createStream) {
      command(0, "connect", 1, {Value::makeObject({{"app", Value::makeString("live")}})});
      command(0, "createStream", 2, {Value::makeNull()});
    }
    if (!b.publish.empty())
      command(1, "publish", 0,
              {Value::makeNull(), Value::makeString(b.publish), Value::makeString("live")});
    if (!b.play.empty()) command(1, "play", 3, {Value::makeNull(), Value::makeString(b.play)});
    p.writer.write(rtmp::kCsidControl, rtmp::kUserControl, 0, 0,
                   rtmp::userControlBody(rtmp::kPingRequest, 1), p.out);
  }

  void read(const std::shared_ptr<Peer>& p) {
    p->socket.async_read_some(asio::buffer(p->in), [this, p](auto ec, std::size_t n) {
      if (ec) return setState(p, false, true);
      p->unread.insert(p->unread.end(), p->in.begin(), p->in.begin() + n);
      auto used = p->reader.feed(p->unread, p->msgs);
      if (!used) return setState(p, false, true);
      p->unread.erase(p->unread.begin(), p->unread.begin() + *used);
      for (const auto& m : p->msgs) {
        if (m.typeId != rtmp::kUserControl) continue;
        auto u = rtmp::parseUserControl(spanOf(m.payload));
        if (u && u->event == rtmp::kPingResponse) setState(p, true, false);
      }
      p->msgs.clear();
      read(p);
    });
  }

  void pingLater(const std::shared_ptr<Peer>& p) {
    p->timer.expires_after(50ms);
    p->timer.async_wait([this, p](const boost::system::error_code& ec) {
      if (ec || !p->socket.is_open()) return;
      p->out.clear();
      p->writer.write(rtmp::kCsidControl, rtmp::kUserControl, 0, 0,
                      rtmp::userControlBody(rtmp::kPingRequest, 2), p->out);
      p->writer.write(rtmp::kCsidControl, rtmp::kAck, 0, 0, rtmp::u32Body(3073), p->out);
      asio::async_write(p->socket, asio::buffer(p->out), [this, p](auto ec, std::size_t) {
        if (!ec) pingLater(p);
      });
    });
  }

  asio::io_context io_;
  tcp::endpoint server_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Peer>> peers_;  // the vector, and each peer's state flags
  std::thread thread_;
};

SharedBytes frame(int seed) {
  ByteVec b(2000);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return makeShared(std::move(b));
}

// Our client, published on `name` (NetStream.Publish.Start received).
std::unique_ptr<rtmp::Client> publisher(TestServer& s, const std::string& name,
                                        std::uint32_t& stream) {
  auto c = rtmp::Client::dial(fmt::format("127.0.0.1:{}", s.port()), {}, makeNullLogger());
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return nullptr;
  auto& client = **c;
  auto connected = client.connect({.app = "live",
                                   .tcUrl = s.url(""),
                                   .flashVer = "FMLE/3.0 (compatible; FMSc/1.0)",
                                   .type = "nonprivate"});
  EXPECT_TRUE(connected.ok()) << connected.error().message();
  auto id = client.createStream(4096);
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
  if (!connected.ok() || !id.ok()) return nullptr;
  stream = *id;
  EXPECT_TRUE(client.publish(stream, name).ok());
  auto status = client.waitForStatus(10s);
  EXPECT_TRUE(status.ok()) << status.error().message();
  if (!status.ok()) return nullptr;
  EXPECT_EQ(*status, "NetStream.Publish.Start");
  return std::move(c.value());
}

// True once `payload` has reached the server's handlers as a video message.
bool videoArrives(Recording& rec, const SharedBytes& payload) {
  return rec.waitFor(
      [&] {
        return std::any_of(rec.media.begin(), rec.media.end(), [&](const RecordedMessage& m) {
          return m.type == 9 && *m.payload == *payload;
        });
      },
      20s);
}

size_t eventsStartingWith(Recording& rec, const std::string& prefix) {
  return std::count_if(rec.events.begin(), rec.events.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

TEST(RtmpLimits, HeldConnectionsCannotKeepPublishersOut) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine refuses the test's many held loopback connections; the Linux build runs it";
#endif
  struct Case {
    const char* what;
    Behaviour hostile;
  };
  std::vector<Case> cases = {
      {"handshake, then silence", {}},
      {"handshake, then pings and acknowledgements", {.ping = true}},
      {"stream created, then pings and acknowledgements", {.ping = true, .createStream = true}},
  };
  const std::string evicted =
      "close:fermée pour laisser la place à une nouvelle connexion : 8 connexions sans publication "
      "depuis 127.0.0.1";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TestServer server;  // the default limits: 32 in all, 8 pending per address, 15 s to publish
    auto rec = server.rec();
    Peers hostile(server.port());
    ASSERT_TRUE(hostile.open(40, k.hostile));
    // Each newcomer closed the one of 127.0.0.1 that had waited longest.
    ASSERT_TRUE(hostile.waitClosed(32, 20s));
    std::vector<int> first32(32);
    std::iota(first32.begin(), first32.end(), 0);
    EXPECT_EQ(hostile.closed(), first32);

    // Our client gets in and publishes.
    std::uint32_t stream = 0;
    auto client = publisher(server, "client", stream);
    ASSERT_TRUE(client);
    ASSERT_TRUE(hostile.waitClosed(33, 20s));

    // Held again: hostile connections close each other, never the publisher.
    ASSERT_TRUE(hostile.open(40, k.hostile));
    ASSERT_TRUE(hostile.waitClosed(33 + 39, 20s));

    // ffmpeg, publishing the way OBS does, gets in too.
    std::vector<std::string> argv{"ffmpeg", "-re"};
    auto src = testSourceArgs(2);
    argv.insert(argv.end(), src.begin(), src.end());
    argv.insert(argv.end(), {"-f", "flv", server.url("ffmpeg")});
    auto r = platform::runProcess(argv, {std::chrono::seconds(60)});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->exitCode, 0) << r->output;
    ASSERT_TRUE(hostile.waitClosed(33 + 39 + 1, 20s));
    EXPECT_EQ(hostile.closed().size(), 33u + 39u + 1u);

    // The first publisher was never closed: its media still arrives.
    auto payload = frame(1);
    ASSERT_TRUE(client->writeVideo(stream, 40, payload).ok());
    EXPECT_TRUE(videoArrives(*rec, payload));

    // The hostile ones and ffmpeg closed; the client still publishes.
    ASSERT_TRUE(rec->waitFor([&] { return rec->closed == 73 + 1; }, 20s));
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(eventsStartingWith(*rec, evicted), 73u);
    EXPECT_TRUE(rec->hasEvent("publish:ffmpeg:live"));
    // ffmpeg's 2 s at 30 frames per second reached the handler, and the client's frame.
    auto videos = std::count_if(rec->media.begin(), rec->media.end(),
                                [](const RecordedMessage& m) { return m.type == 9; });
    EXPECT_GE(videos, 60 + 1);
  }
}

// Sockets that connect, never send a byte, and connect again the moment
// they are closed, each on a thread of its own, until stopped.
class Churners {
 public:
  Churners(int port, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, port] {
        while (!stop_) {
          asio::io_context io;
          tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
          if (ec) continue;
          ++connects_;
          char b;
          s.read_some(asio::buffer(&b, 1), ec);  // returns once the server closes it
        }
      });
  }
  ~Churners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int connects() const { return connects_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::vector<std::thread> threads_;
};

TEST(RtmpLimits, SilentSocketsReconnectingAtOnceCannotKeepFfmpegOut) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine refuses the test's many held loopback connections; the Linux build runs it";
#endif
  // The publish deadline is long enough not to close the churners itself.
  TestServer server({}, {.publishTimeout = 60s});
  auto rec = server.rec();
  {
    Churners churn(server.port(), 9);  // one more than an address may hold
    ASSERT_TRUE(test::eventually([&] { return churn.connects() > 50; }, 20s))
        << churn.connects() << " connections";
    for (int i = 0; i < 3; ++i) {
      const std::string name = "obs" + std::to_string(i);
      std::vector<std::string> argv{"ffmpeg", "-nostdin", "-re"};
      auto src = testSourceArgs(1);
      argv.insert(argv.end(), src.begin(), src.end());
      argv.insert(argv.end(), {"-f", "flv", server.url(name)});
      const int before = churn.connects();
      auto r = platform::runProcess(argv, {std::chrono::seconds(60)});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->exitCode, 0) << name << " : " << r->output;
      std::lock_guard lk(rec->mu);
      EXPECT_TRUE(rec->hasEvent("publish:" + name + ":live")) << name;
      // The churners were at it the whole time.
      EXPECT_GT(churn.connects(), before + 9) << name;
    }
  }
}

// Programs that know the way OBS sets up a publish but not the stream name
// asked: each connection does the handshake, connect and createStream
// (`wrongName`: names another stream in releaseStream and publish), holds until it is closed and
// connects again at once, on a thread of its own, until stopped.
class SetUpChurners {
 public:
  SetUpChurners(int port, int count, std::string wrongName = {}) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, port, wrongName] {
        while (!stop_) {
          asio::io_context io;
          tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
          if (ec) continue;
          ++connects_;
          ByteVec out(1 + rtmp::kHandshakeSize, 0);  // C0 C1
          out[0] = rtmp::kRtmpVersion;
          std::vector<std::uint8_t> in(1 + 2 * rtmp::kHandshakeSize);
          asio::write(s, asio::buffer(out), ec);
          if (!ec) asio::read(s, asio::buffer(in), ec);
          if (ec) continue;
          out.assign(rtmp::kHandshakeSize, 0);  // C2
          rtmp::ChunkWriter w;
          auto command = [&](const std::string& name, double txn, std::vector<Value> args) {
            w.write(rtmp::kCsidCommand, rtmp::kCommandAmf0, 0, 0,
                    rtmp::commandBody(name, txn, args), out);
          };
          command("connect", 1, {Value::makeObject({{"app", Value::makeString("live")}})});
          if (!wrongName.empty())
            command("releaseStream", 2, {Value::makeNull(), Value::makeString(wrongName)});
          command("createStream", 3, {Value::makeNull()});
          if (!wrongName.empty())
            w.write(rtmp::kCsidCommand, rtmp::kCommandAmf0, 0, 1,
                    rtmp::commandBody("publish", 0,
                                      {Value::makeNull(), Value::makeString(wrongName),
                                       Value::makeString("live")}),
                    out);
          asio::write(s, asio::buffer(out), ec);
          // Reads what the server answers until it closes the connection.
          while (!ec) s.read_some(asio::buffer(in), ec);
        }
      });
  }
  ~SetUpChurners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int connects() const { return connects_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::vector<std::thread> threads_;
};

// With a stream name asked (the relay's ingest key), local programs that go
// through the set-up the way OBS does but give a wrong name, reconnecting as
// soon as they are closed, beside silent ones, cannot keep ffmpeg publishing
// with the right name out: a wrong name is refused and its connection closed
// at once. (With no name asked, the same programs hold their slots at
// createStream and keep ffmpeg out.) Until a publisher has named the
// stream, nothing sets it apart from them: on a busy machine, where the
// server's threads run late, they can close it in the middle of its set-up,
// and it gets in when it tries again, as OBS does by itself. More of them
// than leave it a slot do so more often.
TEST(RtmpLimits, ProgramsWithoutTheStreamNameCannotKeepFfmpegOut) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine refuses the test's many held loopback connections; the Linux build runs it";
#endif
  const std::string key = "brivo_Zq8dK2mW7rT4xY1vB6nL3pQs";
  TestServer server({.streamName = key}, {.publishTimeout = 60s});
  auto rec = server.rec();
  {
    // As many as leave the address a slot for the publisher and one for a
    // silent socket, which always goes first.
    SetUpChurners wrong(server.port(), 6, "brivo_wrong");
    Churners silent(server.port(), 9);
    ASSERT_TRUE(
        test::eventually([&] { return wrong.connects() > 50 && silent.connects() > 50; }, 20s))
        << wrong.connects() << " / " << silent.connects();
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> argv{"ffmpeg", "-nostdin", "-re"};
      auto src = testSourceArgs(1);
      argv.insert(argv.end(), src.begin(), src.end());
      argv.insert(argv.end(), {"-f", "flv", server.url(key)});
      const int before = wrong.connects();
      std::string outputs;
      bool published = false;
      for (int attempt = 0; attempt < 3 && !published; ++attempt) {
        auto r = platform::runProcess(argv, {std::chrono::seconds(60)});
        ASSERT_TRUE(r.ok());
        published = r->exitCode == 0;
        outputs += r->output;
      }
      EXPECT_TRUE(published) << i << " : " << outputs;
      // The programs were at it the whole time.
      EXPECT_GT(wrong.connects(), before + 6) << i;
    }
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(eventsStartingWith(*rec, "publish:" + key + ":live"), 3u);
    // No other name reached the handler: refused before its callback.
    EXPECT_EQ(eventsStartingWith(*rec, "publish:"), 3u);
    EXPECT_EQ(eventsStartingWith(*rec, "releaseStream:brivo_wrong"), 0u);
  }
  EXPECT_TRUE(server.log()->contains("fermée : nom de flux refusé"));
  EXPECT_FALSE(server.log()->contains("brivo_wrong"));
}

TEST(RtmpLimits, ConnectionsSpreadOverLoopbackAddressesCannotFillTheServer) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine cannot bind 127.0.0.2 and up as a source address; the Linux build runs it";
#endif
  TestServer server;
  Peers hostile(server.port());
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
    ASSERT_TRUE(hostile.open(8, {.ping = true}, from)) << from;
  EXPECT_TRUE(hostile.closed().empty());  // 8 per address, 32 in all: within the limits

  // At 32 in all, the newcomer closes a pending connection of the address
  // holding the most.
  std::uint32_t stream = 0;
  auto client = publisher(server, "client", stream);
  ASSERT_TRUE(client);
  ASSERT_TRUE(hostile.waitClosed(1, 20s));
  ASSERT_TRUE(hostile.open(1, {.ping = true}, "127.0.0.6"));
  ASSERT_TRUE(hostile.waitClosed(2, 20s));
  EXPECT_EQ(hostile.closed().size(), 2u);

  auto rec = server.rec();
  auto payload = frame(2);
  ASSERT_TRUE(client->writeVideo(stream, 0, payload).ok());
  EXPECT_TRUE(videoArrives(*rec, payload));
  ASSERT_TRUE(rec->waitFor([&] { return rec->closed == 2; }, 20s));
  EXPECT_TRUE(rec->hasEvent(
      "close:fermée pour laisser la place à une nouvelle connexion : 32 connexions ouvertes"));
}

TEST(RtmpLimits, ConnectionsThatDoNotPublishAreClosedAtTheDeadline) {
  TestServer server({.onPublish =
                         [](const std::string& name) {
                           return name == "refused" ? Status(Error("clé refusée")) : okStatus();
                         }},
                    {.publishTimeout = 500ms});
  auto rec = server.rec();
  // A publisher that then stays quiet for longer than the deadline.
  std::uint32_t stream = 0;
  auto client = publisher(server, "key", stream);
  ASSERT_TRUE(client);

  struct Case {
    const char* what;
    Behaviour peer;
  };
  std::vector<Case> cases = {
      {"handshake, then silence", {}},
      {"handshake, then pings and acknowledgements", {.ping = true}},
      {"stream created, then pings", {.ping = true, .createStream = true}},
      {"publish refused, then pings", {.ping = true, .createStream = true, .publish = "refused"}},
      {"player", {.ping = true, .createStream = true, .play = "key"}},
  };
  Peers peers(server.port());
  for (const auto& k : cases) ASSERT_TRUE(peers.open(1, k.peer)) << k.what;
  ASSERT_TRUE(peers.waitClosed(cases.size(), 20s));
  ASSERT_TRUE(rec->waitFor([&] { return rec->closed == static_cast<int>(cases.size()); }, 20s));
  {
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(eventsStartingWith(
                  *rec, "close:aucune publication dans les 500 ms après la poignée de main"),
              cases.size())
        << fmt::format("{}", fmt::join(rec->events, " | "));
    EXPECT_TRUE(rec->hasEvent("publish:refused:live"));
    EXPECT_TRUE(rec->hasEvent("play:key"));
  }

  // The publisher, quiet past the deadline, is still served.
  auto payload = frame(3);
  ASSERT_TRUE(client->writeVideo(stream, 0, payload).ok());
  EXPECT_TRUE(videoArrives(*rec, payload));
  EXPECT_EQ(rec->closed, static_cast<int>(cases.size()));
}

}  // namespace
}  // namespace brivo::test
