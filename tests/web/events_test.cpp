// Event streams served by the server: initial frame, every published frame
// to every reader, a stalled reader losing frames alone, keep-alive comments,
// the caps, departed readers noticed, and streams ended by stop().
#include <gtest/gtest.h>

#include <thread>

#include "web/event_hub.h"
#include "web/server.h"
#include "web_support.h"

namespace brivo::web {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// Reads a stream's chunks and keeps whole messages ("data: ..." or ":").
class Reader {
 public:
  explicit Reader(int port, bool paused = false) : c_(port) {
    c_.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!paused) resume();
  }
  ~Reader() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  void resume() {
    th_ = std::thread([this] { run(); });
  }
  bool waitMessages(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return data_.size() >= n || ended_; }) &&
           data_.size() >= n;
  }
  bool waitEnded(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  std::vector<std::string> data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  size_t comments() {
    std::lock_guard lk(mu_);
    return comments_;
  }
  std::string head() {
    std::lock_guard lk(mu_);
    return head_;
  }

 private:
  void run() {
    std::string raw, body;
    size_t at = 0, bodyAt = 0;  // parsed so far in raw and in body
    bool inBody = false, ended = false;
    while (!stop_ && !ended) {
      raw += c_.readSome(100ms, ended);
      if (!inBody) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::lock_guard lk(mu_);
        head_ = raw.substr(0, end);
        at = end + 4;
        inBody = true;
      }
      // De-chunk what is complete.
      for (;;) {
        auto crlf = raw.find("\r\n", at);
        if (crlf == std::string::npos) break;
        size_t len = std::strtoul(raw.c_str() + at, nullptr, 16);
        if (raw.size() < crlf + 2 + len + 2) break;
        body.append(raw, crlf + 2, len);
        at = crlf + 2 + len + 2;
      }
      for (size_t end; (end = body.find("\n\n", bodyAt)) != std::string::npos;) {
        std::string_view msg(body.data() + bodyAt, end - bodyAt);
        bodyAt = end + 2;
        std::lock_guard lk(mu_);
        if (msg.substr(0, 6) == "data: ")
          data_.emplace_back(msg.substr(6));
        else
          ++comments_;
        cv_.notify_all();
      }
      if (at > (1u << 20)) raw.erase(0, std::exchange(at, 0));
      if (bodyAt > (1u << 20)) body.erase(0, std::exchange(bodyAt, 0));
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  RawClient c_;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_;
  std::vector<std::string> data_;
  size_t comments_ = 0;
  bool ended_ = false;
};

struct Fixture {
  explicit Fixture(EventHubOptions ho = {}, ServerOptions so = {}) : hub(std::move(ho)) {
    hub.setInitialFrame([this] { return dataFrame("initial " + std::to_string(version.load())); });
    Routes r;
    r.handleEvents("/events", hub);
    r.handle("/ping", Methods::Any, [](const Request&, Response& res) { res.status = 204; });
    server = test::startServer(std::move(r), so);
  }
  bool waitClients(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (hub.clientCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::atomic<int> version{0};
  EventHub hub;
  std::unique_ptr<Server> server;
};

TEST(WebEvents, EveryReaderGetsTheInitialFrameThenEveryFrame) {
  Fixture f;
  Reader a(f.server->port()), b(f.server->port());
  ASSERT_TRUE(a.waitMessages(1));
  ASSERT_TRUE(b.waitMessages(1));
  EXPECT_NE(a.head().find("Content-Type: text/event-stream"), std::string::npos) << a.head();
  EXPECT_NE(a.head().find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(a.head().find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(a.head().find("Content-Encoding"), std::string::npos);
  for (int i = 1; i <= 50; ++i) {
    f.version = i;
    f.hub.publish(dataFrame("frame " + std::to_string(i)));
    // Published at the pace of a game post, well within a queue's room.
    ASSERT_TRUE(a.waitMessages(size_t(i) + 1));
  }
  for (Reader* r : {&a, &b}) {
    ASSERT_TRUE(r->waitMessages(51));
    auto d = r->data();
    EXPECT_EQ(d[0], "initial 0");
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(d[size_t(i)], "frame " + std::to_string(i));
  }
  Reader late(f.server->port());
  ASSERT_TRUE(late.waitMessages(1));
  EXPECT_EQ(late.data()[0], "initial 50");
  EXPECT_EQ(f.hub.droppedFrames(), 0u);
  EXPECT_EQ(f.server->stats().streams, 3u);
}

TEST(WebEvents, AStalledReaderLosesFramesAloneAndCatchesUp) {
  ServerOptions so;
  so.writeTimeout = 600s;  // the stalled reader must outlast the publishing
  Fixture f({}, so);
  Reader stalled(f.server->port(), /*paused=*/true);
  Reader a(f.server->port());
  ASSERT_TRUE(a.waitMessages(1));
  ASSERT_TRUE(f.waitClients(2));
  const std::string pad(256 * 1024, 'p');
  const int kFrames = 120;
  for (int i = 1; i <= kFrames; ++i) {
    f.hub.publish(dataFrame(std::to_string(i) + " " + pad));
    ASSERT_TRUE(a.waitMessages(size_t(i) + 1)) << "the reading client keeps pace, frame " << i;
  }
  EXPECT_GT(f.hub.droppedFrames(), 0u);
  stalled.resume();
  // Its queue frees up as it reads: a later frame reaches it and repairs its
  // view (frames published while the queue is still full are dropped too).
  bool repaired = false;
  for (int i = 0; i < 500 && !repaired; ++i) {
    f.hub.publish(dataFrame("999"));
    std::this_thread::sleep_for(20ms);
    auto got = stalled.data();
    repaired = !got.empty() && got.back() == "999";
  }
  auto d = stalled.data();
  ASSERT_TRUE(repaired) << d.size() << " frames";
  EXPECT_LT(d.size(), size_t(kFrames + 1)) << "the stalled client lost frames";
  int last = 0;
  for (size_t i = 1; i < d.size(); ++i) {
    int seq = std::atoi(d[i].c_str());
    EXPECT_GE(seq, last) << "frames stay in order";
    last = seq;
  }
  auto all = a.data();
  ASSERT_GE(all.size(), size_t(kFrames + 2));
  for (int i = 1; i <= kFrames; ++i) EXPECT_EQ(std::atoi(all[size_t(i)].c_str()), i);
}

TEST(WebEvents, KeepAliveCommentsAndDepartedReadersAreNoticed) {
  Fixture f(EventHubOptions{.keepAlive = 100ms});
  {
    Reader r(f.server->port());
    ASSERT_TRUE(r.waitMessages(1));
    for (int i = 0; i < 300 && r.comments() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(r.comments(), 3u);
    ASSERT_EQ(f.hub.clientCount(), 1u);
  }
  // The reader went away without anything being published.
  EXPECT_TRUE(f.waitClients(0));
  for (int i = 0; i < 300 && f.server->stats().streams > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server->stats().streams, 0u);
}

TEST(WebEvents, ClientCapsAnswer503AndOtherRoutesStillWork) {
  ServerOptions so;
  so.maxStreams = 3;
  Fixture f(EventHubOptions{.maxClients = 2, .busyText = "trop de pages"}, so);
  Reader a(f.server->port()), b(f.server->port());
  ASSERT_TRUE(a.waitMessages(1));
  ASSERT_TRUE(b.waitMessages(1));
  auto third = test::roundTrip(f.server->port(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->body, "trop de pages\n");
  f.hub.setOptions(EventHubOptions{.maxClients = 10});
  Reader c(f.server->port());
  ASSERT_TRUE(c.waitMessages(1));
  auto fourth =
      test::roundTrip(f.server->port(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 503) << "the server's own cap on streams";
  auto ping =
      test::roundTrip(f.server->port(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);
}

TEST(WebEvents, StopAndCloseAllEndTheStreams) {
  Fixture f;
  Reader a(f.server->port());
  ASSERT_TRUE(a.waitMessages(1));
  f.hub.closeAll();
  EXPECT_TRUE(a.waitEnded());
  EXPECT_TRUE(f.waitClients(0));

  Reader b(f.server->port());
  ASSERT_TRUE(b.waitMessages(1));
  f.server->stop();
  EXPECT_TRUE(b.waitEnded());
  EXPECT_EQ(f.hub.clientCount(), 0u);
}

}  // namespace
}  // namespace brivo::web
