// The server against slow, idle, greedy and numerous local clients: none of
// them may freeze it or make it grow.
#include <gtest/gtest.h>

#include <thread>

#include "support/testsupport.h"
#include "web/server.h"
#include "web_support.h"

namespace brivo::web {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::roundTrip;

Routes pingRoutes() {
  Routes r;
  r.handle("/status", Methods::Any, [](const Request&, Response& res) {
    res.setContent("{\"ok\":true}", "application/json");
  });
  r.handle("/", Methods::Post,
           [](const Request& req, Response& res) { res.status = req.body.empty() ? 400 : 200; });
  r.handleStream(
      "/up", Methods::Post,
      [](const Request&, Response& res, BodyReader& body) {
        char buf[4096];
        for (;;) {
          auto n = body.read(buf, sizeof buf);
          if (!n) {
            res.status = 400;
            return;
          }
          if (*n == 0) break;
        }
        res.status = 200;
      },
      1u << 20);
  return r;
}

TEST(WebLimits, SlowAndIdleClientsDoNotHoldUpOthers) {
  auto s = test::startServer(pingRoutes());
  const int port = s->port();
  // 100 connections that never send a byte.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // 20 connections sending their head one byte a second.
  std::atomic<bool> stop{false};
  std::atomic<int> underway{0};  // slow clients past their first byte
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i)
    slow.emplace_back([port, &stop, &underway] {
      RawClient c(port);
      const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (size_t k = 0; !stop && c.send(head.substr(k % head.size(), 1)); ++k) {
        if (k == 0) ++underway;
        for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
    });
  // All of them under way: each slow client has sent a byte and the server
  // holds every connection.
  ASSERT_TRUE(
      test::eventually([&] { return underway.load() == 20 && s->stats().connections >= 120; }, 10s))
      << underway.load() << " slow clients, " << s->stats().connections << " connections";

  for (int round = 0; round < 3; ++round) {
    auto st = roundTrip(port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
    ASSERT_TRUE(st) << "/status not answered within 2 s";
    EXPECT_EQ(st->status, 200);
    auto game = roundTrip(port,
                          "POST / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Type: "
                          "application/json\r\nContent-Length: 11\r\n\r\n{\"seq\":123}",
                          2s);
    ASSERT_TRUE(game) << "game post not answered within 2 s";
    EXPECT_EQ(game->status, 200);
  }
  stop = true;
  for (auto& t : slow) t.join();
}

TEST(WebLimits, AHeadThatNeverEndsIsCutOffEarly) {
  auto s = test::startServer(pingRoutes());
  RawClient c(s->port(), 64 * 1024);
  ASSERT_TRUE(c.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  uint64_t sent = 0;
  const uint64_t attempt = 300ull << 20;  // 300 MB of headers
  while (sent < attempt && c.send(block)) sent += block.size();
  EXPECT_LT(sent, 32ull << 20) << "the server kept reading a head of " << sent << " bytes";
  EXPECT_TRUE(c.waitClosed(5s));
  // It still serves.
  auto st = roundTrip(s->port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
}

TEST(WebLimits, HeadSizeFieldCountAndDeadline) {
  ServerOptions o;
  o.headTimeout = 500ms;
  o.idleTimeout = 700ms;
  o.maxHeaderBytes = 4096;
  o.maxHeaderFields = 10;
  auto s = test::startServer(pingRoutes(), o);
  std::string fields;
  for (int i = 0; i < 11; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  auto many = roundTrip(s->port(), "GET /status HTTP/1.1\r\n" + fields + "\r\n");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->status, 431);
  auto big =
      roundTrip(s->port(), "GET /status HTTP/1.1\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  auto bad = roundTrip(s->port(), "NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // A head begun and never finished is dropped at its deadline.
  RawClient partial(s->port());
  ASSERT_TRUE(partial.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(partial.waitClosed(5s));
  // A kept-alive connection left idle is closed too.
  RawClient kept(s->port());
  ASSERT_TRUE(kept.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(kept.read());
  EXPECT_TRUE(kept.waitClosed(5s));
  // The server counts a connection out just after closing it.
  EXPECT_TRUE(test::eventually([&] { return s->stats().connections == 0; }, 1s))
      << s->stats().connections;
}

TEST(WebLimits, AtTheCapTheOldestWaitingConnectionMakesRoom) {
  ServerOptions o;
  o.maxConnections = 4;
  auto s = test::startServer(pingRoutes(), o);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(s->port()));
    // Each one is accepted before the next connects, so their order is known.
    ASSERT_TRUE(test::eventually([&] { return s->stats().connections == size_t(i + 1); }, 1s));
  }
  ASSERT_EQ(s->stats().connections, 4u);
  auto st = roundTrip(s->port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
  ASSERT_TRUE(st) << "a new client is served at the cap";
  EXPECT_EQ(st->status, 200);
  EXPECT_TRUE(idle[0]->waitClosed(2s)) << "the oldest waiting connection was dropped";
  EXPECT_FALSE(idle[1]->waitClosed(200ms));
  EXPECT_GE(s->stats().dropped, 1u);
  EXPECT_LE(s->stats().connections, 4u);
}

// A POST announcing a big body, sent with its first byte; the server's
// "100 Continue" tells that it is reading the body.
void startSlowBody(RawClient& c, const std::string& path) {
  ASSERT_TRUE(c.send("POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                     "Content-Length: 900000\r\n\r\nx"));
  std::string got;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (got.find("100 Continue") == std::string::npos && !ended &&
         std::chrono::steady_clock::now() < until)
    got += c.readSome(100ms, ended);
  ASSERT_NE(got.find("100 Continue"), std::string::npos) << got;
}

TEST(WebLimits, AtTheCapTheSlowestBodyMakesRoom) {
  ServerOptions o;
  o.maxConnections = 8;
  auto s = test::startServer(pingRoutes(), o);
  // Every connection reads a body that trickles in (both kinds of route).
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(s->port()));
    ASSERT_NO_FATAL_FAILURE(startSlowBody(*slow.back(), i % 2 ? "/up" : "/"));
  }
  ASSERT_EQ(s->stats().connections, 8u);
  for (int round = 0; round < 3; ++round) {
    auto st = roundTrip(s->port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
    ASSERT_TRUE(st) << "/status not answered with every connection reading a slow body";
    EXPECT_EQ(st->status, 200);
    auto game = roundTrip(s->port(),
                          "POST / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Type: "
                          "application/json\r\nContent-Length: 11\r\n\r\n{\"seq\":123}",
                          2s);
    ASSERT_TRUE(game) << "game post not answered with every connection reading a slow body";
    EXPECT_EQ(game->status, 200);
  }
  EXPECT_GE(s->stats().dropped, 1u);
  EXPECT_TRUE(slow[0]->waitClosed(2s)) << "the slowest (oldest) body was dropped";
  EXPECT_LE(s->stats().connections, 8u);
}

TEST(WebLimits, ABodyBehindTheMinimumRateIsClosed) {
  ServerOptions o;
  o.bodyGrace = 300ms;
  o.bodyMinRate = 1000;
  auto s = test::startServer(pingRoutes(), o);
  for (std::string path : {"/", "/up"}) {
    SCOPED_TRACE(path);
    // One byte every 50 ms: far under 1000 bytes a second, yet never quiet
    // for as long as the 30 s body timeout.
    RawClient c(s->port());
    ASSERT_NO_FATAL_FAILURE(startSlowBody(c, path));
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < until)
      closed = !c.send("x") || c.waitClosed(50ms);
    EXPECT_TRUE(closed) << "a trickling body kept its connection";
    // A body sent whole is unaffected.
    std::string body(200000, 'b');
    auto ok =
        roundTrip(s->port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  EXPECT_TRUE(test::eventually([&] { return s->stats().connections == 0; }, 2s));
}

}  // namespace
}  // namespace brivo::web
