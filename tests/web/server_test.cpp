// The server on loopback with real sockets: bind rules, routing, methods and
// body limits before the handler, bodies without a length, streamed bodies,
// answers that survive bad texts and throwing handlers, static files.
#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio.hpp>
#include <future>

#include "support/testsupport.h"
#include "web/static_files.h"
#include "web_support.h"

namespace brivo::web {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::roundTrip;

// Records what reached the handlers.
struct Seen {
  std::mutex mu;
  std::vector<Request> requests;
  void add(const Request& r) {
    std::lock_guard lk(mu);
    requests.push_back(r);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
  Request last() {
    std::lock_guard lk(mu);
    return requests.back();
  }
};

Routes echoRoutes(Seen& seen) {
  Routes r;
  auto echo = [&seen](const Request& req, Response& res) {
    seen.add(req);
    res.setContent(req.method + " " + req.path + " [" + req.body + "]", "text/plain");
  };
  r.handle("/any", Methods::Any, echo);
  r.handle("/post", Methods::Post, echo, 16);
  r.handle("/getpost", Methods::GetPost, echo);
  r.handlePrefix("/files/", Methods::Any, echo);
  r.handlePrefix("/files/deep/", Methods::Any, [&seen](const Request& req, Response& res) {
    seen.add(req);
    res.setContent("deep", "text/plain");
  });
  r.handle("/empty", Methods::Post, [&seen](const Request& req, Response& res) {
    seen.add(req);
    res.status = req.param("sec") == "30" && req.body.empty() ? 204 : 400;
  });
  return r;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(WebServer, BindsAnExactLoopbackPortOnceAndReportsAFreeOne) {
  Seen seen;
  auto a = test::startServer(echoRoutes(seen));
  ASSERT_GT(a->port(), 0);
  ServerOptions o;
  o.port = a->port();
  Server b(echoRoutes(seen), o, makeNullLogger());
  auto st = b.start();
  ASSERT_FALSE(st) << "a second server must not share the port";
  EXPECT_EQ(
      st.error().message().rfind("listen tcp 127.0.0.1:" + std::to_string(a->port()) + " : ", 0),
      0u)
      << st.error().message();

  // An exact free port is taken as asked.
  int port = test::freePort();
  o.port = port;
  Server c(echoRoutes(seen), o, makeNullLogger());
  ASSERT_TRUE(c.start());
  EXPECT_EQ(c.port(), port);
  auto ans = roundTrip(port, "GET /any HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->status, 200);
}

// Bound first, served later: the port is known before the routes are, and
// a client that connects in between is answered once the server starts.
TEST(WebServer, BoundBeforeItsRoutesAndServedOnStart) {
  Seen seen;
  ServerOptions o;
  std::vector<int> logged;
  o.readyLog = [&logged](int port) {
    logged.push_back(port);
    return "prêt";
  };
  Server s(Routes{}, o, makeNullLogger());
  ASSERT_TRUE(s.listen());
  const int port = s.port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(s.listen()) << "bound once";
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /any HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  s.setRoutes(echoRoutes(seen));
  ASSERT_TRUE(s.start());
  auto early = client.read();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 200);
  EXPECT_EQ(early->body, "GET /any []");
  EXPECT_EQ(s.port(), port);
  EXPECT_EQ(logged, std::vector<int>{port});

  // Bound and never started: stopping closes the listener.
  Server idle(Routes{}, o, makeNullLogger());
  ASSERT_TRUE(idle.listen());
  const int idlePort = idle.port();
  idle.stop();
  EXPECT_FALSE(test::waitForPort(idlePort, std::chrono::milliseconds(100)));
}

TEST(WebServer, RoutesMethodsAndFixedAnswers) {
  Seen seen;
  auto s = test::startServer(echoRoutes(seen));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/any", 200, "GET /any []"},
      {"DELETE", "/any", 200, "DELETE /any []"},
      {"GET", "/any/", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/files/a/b.mp3", 200, "GET /files/a/b.mp3 []"},
      {"GET", "/files/deep/x", 200, "deep"},
      {"GET", "/post", 405, "POST requis\n"},
      {"PUT", "/post", 405, "POST requis\n"},
      {"HEAD", "/post", 405, ""},
      {"PUT", "/getpost", 405, "méthode non supportée\n"},
      {"GET", "/getpost", 200, "GET /getpost []"},
      {"POST", "/getpost", 200, "POST /getpost []"},
      {"HEAD", "/getpost", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawClient cli(s->port());
    ASSERT_TRUE(cli.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto a = cli.read(10s, c.method == "HEAD");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff");
    if (c.method == "HEAD" && c.status == 200) {
      EXPECT_EQ(a->header("Content-Length"),
                std::to_string(std::string("HEAD /getpost []").size()));
    }
  }
}

TEST(WebServer, RefusedRequestsCloseWithoutKeepAlive) {
  Seen seen;
  auto s = test::startServer(echoRoutes(seen));
  RawClient cli(s->port());
  ASSERT_TRUE(cli.send(post("/post", "abc", "Origin: https://evil.example\r\n")));
  auto a = cli.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 403);
  EXPECT_EQ(a->body, "requête refusée (origine non autorisée)\n");
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_FALSE(a->hasHeader("Keep-Alive"));
  EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(cli.waitClosed(5s));
  EXPECT_EQ(seen.count(), 0u);

  // The server's own origin passes; a port of 0 was replaced by the real one.
  auto ok = roundTrip(s->port(), post("/post", "abc",
                                      "Origin: http://localhost:" + std::to_string(s->port()) +
                                          "\r\nSec-Fetch-Site: same-origin\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(WebServer, APostWithoutLengthHasAnEmptyBody) {
  Seen seen;
  auto s = test::startServer(echoRoutes(seen));
  // What `curl -X POST 'http://127.0.0.1:PORT/empty?sec=30'` sends.
  RawClient cli(s->port());
  ASSERT_TRUE(
      cli.send("POST /empty?sec=30 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\n"
               "Accept: */*\r\n\r\n"));
  auto a = cli.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  // The connection stays usable.
  ASSERT_TRUE(cli.send("POST /empty?sec=30 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto b = cli.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 204);
  EXPECT_EQ(seen.count(), 2u);
}

TEST(WebServer, BodiesChunkedPipelinedAndWithContinue) {
  Seen seen;
  auto s = test::startServer(echoRoutes(seen));
  RawClient cli(s->port());
  // Chunked, then a pipelined request in the same write.
  ASSERT_TRUE(
      cli.send("POST /any HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n"
               "GET /any?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto a = cli.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /any [abcdefg]");
  auto b = cli.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "GET /any []");
  EXPECT_EQ(seen.last().param("x"), "1");

  // Expect: 100-continue gets its interim answer before the body is sent.
  ASSERT_TRUE(
      cli.send("POST /any HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\n"));
  auto cont = cli.read(10s, true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(cli.send("hello"));
  auto c = cli.read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "POST /any [hello]");
}

TEST(WebServer, BodyLimitsAreCheckedBeforeTheHandler) {
  Seen seen;
  Routes r = echoRoutes(seen);
  auto s = test::startServer(std::move(r));
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"declared length over the limit", post("/post", std::string(17, 'x')), 413},
      {"chunked past the limit",
       "POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
           std::string(16, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
       413},
      {"method refused before the body",
       "PUT /post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", 405},
      {"unknown path with a body",
       "POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cli(s->port());
    ASSERT_TRUE(cli.send(c.request));
    auto a = cli.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(a->body, "requête trop volumineuse\n");
    }
    // The rest of the body is never taken for a next request.
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(cli.waitClosed(5s));
  }
  EXPECT_EQ(seen.count(), 0u);
  // Exactly at the limit is fine.
  auto ok = roundTrip(s->port(), post("/post", std::string(16, 'y')));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // A server can answer its own way (the HUD answers 400).
  Routes hud;
  hud.handle(
      "/api", Methods::Any, [](const Request&, Response& res) { res.status = 200; }, 4);
  ServerOptions o;
  o.tooLarge = {400, "JSON invalide"};
  auto h = test::startServer(std::move(hud), o);
  auto big = roundTrip(h->port(), post("/api", "12345"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body, "JSON invalide\n");
}

TEST(WebServer, BadTextsAndThrowingHandlersNeverBreakTheConnection) {
  Routes r;
  r.handle("/throw", Methods::Any, [](const Request&, Response& res) {
    res.setHeader("X-Secret", "leak");
    throw std::runtime_error("détail interne\r\nX-Injected: 1");
  });
  r.handle("/bytes", Methods::Any, [](const Request&, Response& res) {
    res.setHeader("X-Bad", "a\r\nX-Injected: 1\xff");
    res.setHeader("Bad Name", "x");
    res.setContent("\xff\xfe not utf-8 \xc3", "text/plain");
  });
  r.handle("/weird-status", Methods::Any, [](const Request&, Response& res) { res.status = 42; });
  auto s = test::startServer(std::move(r));
  RawClient cli(s->port());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(cli.send("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto a = cli.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->body, "erreur interne du serveur\n");
    EXPECT_EQ(a->head.find("détail"), std::string::npos);
    EXPECT_FALSE(a->hasHeader("X-Secret"));
    EXPECT_FALSE(a->hasHeader("X-Injected"));
  }
  ASSERT_TRUE(cli.send("GET /bytes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto b = cli.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "\xff\xfe not utf-8 \xc3");
  EXPECT_FALSE(b->hasHeader("X-Injected"));
  EXPECT_FALSE(b->hasHeader("Bad Name"));
  ASSERT_TRUE(cli.send("GET /weird-status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto c = cli.read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 500);
}

TEST(WebServer, StreamedBodiesReadThroughABoundedReader) {
  struct Got {
    std::mutex mu;
    std::string body;
    std::string error;
  } got;
  Routes r;
  r.handleStream(
      "/upload", Methods::Post,
      [&got](const Request&, Response& res, BodyReader& body) {
        std::string all;
        char buf[1000];
        for (;;) {
          auto n = body.read(buf, sizeof buf);
          if (!n) {
            std::lock_guard lk(got.mu);
            got.error = n.error().message();
            return answerText(res, 400, "fichier manquant");
          }
          if (*n == 0) break;
          all.append(buf, *n);
        }
        std::lock_guard lk(got.mu);
        got.body = all;
        res.setContent(std::to_string(body.consumed()), "text/plain");
      },
      100000);
  auto s = test::startServer(std::move(r));

  std::string data;
  for (int i = 0; i < 100000; ++i) data += char('a' + i % 26);
  // Sent in pieces, slower than the reads.
  RawClient cli(s->port());
  ASSERT_TRUE(
      cli.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"));
  for (size_t off = 0; off < data.size(); off += 33333) {
    ASSERT_TRUE(cli.send(data.substr(off, 33333)));
    std::this_thread::sleep_for(20ms);
  }
  auto a = cli.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "100000");
  {
    std::lock_guard lk(got.mu);
    EXPECT_EQ(got.body, data);
  }
  // One byte more than the limit, chunked: the reader says so, the answer is
  // the handler's, the connection ends.
  RawClient big(s->port());
  ASSERT_TRUE(
      big.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk(50001, 'z');
  ASSERT_TRUE(big.send("c351\r\n" + chunk + "\r\nc351\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto b = big.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 400);
  EXPECT_EQ(b->header("Connection"), "close");
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.error, "corps de la requête trop volumineux");
}

TEST(WebServer, ABlockedHandlerHoldsUpOnlyItsOwnRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  Routes r;
  r.handle("/block", Methods::Any, [&](const Request&, Response& res) {
    ++entered;
    released.wait();
    res.setContent("late", "text/plain");
  });
  r.handle("/fast", Methods::Any,
           [](const Request&, Response& res) { res.setContent("fast", "text/plain"); });
  auto s = test::startServer(std::move(r));
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::make_unique<RawClient>(s->port()));
    ASSERT_TRUE(blocked.back()->send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  for (int i = 0; i < 500 && entered < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered.load(), 4);
  for (int i = 0; i < 3; ++i) {
    auto a = roundTrip(s->port(), "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
    ASSERT_TRUE(a) << "answered while four handlers block";
    EXPECT_EQ(a->body, "fast");
  }
  release.set_value();
  for (auto& c : blocked) {
    auto a = c->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "late");
  }
}

TEST(WebServer, StaticFilesWithRangesAndNothingOutsideTheFolder) {
  test::TempDir dir;
  auto root = dir.path() / "site";
  std::filesystem::create_directories(root);
  test::writeText(root / "page.html", "<h1>page</h1>");
  test::writeText(dir.path() / "secret.txt", "TOPSECRET");
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "escape.txt");
  Routes r;
  r.handlePrefix("/", Methods::Any, [root](const Request& req, Response& res) {
    auto p = pathInFolder(root, req.path);
    if (!p) return answerText(res, 403, "403 Forbidden");
    res.setHeader("Cache-Control", "no-cache");
    serveFile(req, res, *p, root);
  });
  auto s = test::startServer(std::move(r));
  httplib::Client cli("127.0.0.1", s->port());
  auto page = cli.Get("/page.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<h1>page</h1>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  auto part = cli.Get("/page.html", {{"Range", "bytes=4-7"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "page");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4-7/13");
  auto none = cli.Get("/page.html", {{"Range", "bytes=99-"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 416);
  EXPECT_EQ(none->get_header_value("Content-Range"), "bytes */13");
  auto head = cli.Head("/page.html");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), "13");
  EXPECT_TRUE(head->body.empty());

  const char* climbs[] = {"/../secret.txt",     "/%2e%2e/secret.txt",  "/..%2fsecret.txt",
                          "/..%5csecret.txt",   "/a/../../secret.txt", "/escape.txt",
                          "/%00/../secret.txt", "//../secret.txt",     "/.%2e/secret.txt"};
  for (const char* p : climbs) {
    auto a = roundTrip(s->port(), std::string("GET ") + p + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(a) << p;
    EXPECT_TRUE(a->status == 403 || a->status == 404) << p << " " << a->status;
    EXPECT_EQ(a->body.find("TOPSECRET"), std::string::npos) << p;
  }
}

TEST(WebServer, StopIsIdempotentFromAnyThreadAndEvenFromAHandler) {
  Routes r;
  Server* self = nullptr;
  std::promise<void> stopped;
  r.handle("/stop", Methods::Any, [&](const Request&, Response& res) {
    self->stop();  // from a worker thread of the server itself
    stopped.set_value();
    res.status = 204;
  });
  auto s = test::startServer(std::move(r));
  self = s.get();
  RawClient idle(s->port());
  RawClient cli(s->port());
  ASSERT_TRUE(cli.send("GET /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(idle.waitClosed(5s));
  EXPECT_TRUE(cli.waitClosed(5s));
  std::thread other([&] { s->stop(); });
  other.join();
  s->stop();
  EXPECT_FALSE(RawClient(s->port()).connected()) << "the listener is closed";
  EXPECT_FALSE(s->start()) << "a stopped server stays stopped";
  s.reset();  // the destructor stops again, harmlessly

  // Never started: stop and destruction are fine too.
  Server never(Routes{}, {}, makeNullLogger());
  never.stop();
}

}  // namespace
}  // namespace brivo::web
