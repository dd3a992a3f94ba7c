// The server's access rule, route table, method rules and body limits, seen
// through real requests on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/assets.h"
#include "common/files.h"
#include "control/answers.h"
#include "control/control_fixture.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;

// An empty origin or fetchSite means the header is left out of the request, not sent blank. The
// host is sent in every row, and both host and origin may hold the PORT mark that withPort fills
// in.
struct AccessCase {
  std::string method, path, host, origin, fetchSite;
  int status;
};

// Origins use "PORT" for the server's own port.
std::string withPort(std::string s, int port) {
  if (auto p = s.find("PORT"); p != std::string::npos) s.replace(p, 4, std::to_string(port));
  return s;
}

// One running server takes all the rows, so what one row changes is still there for the next. The
// rows vary Host, Origin and Sec-Fetch-Site separately, then together: a good Origin does not make
// up for "cross-site".
TEST(AccessRule, TableOfRequestsAgainstTheRunningServer) {
  ControlFixture f;
  f.start();
  const std::vector<AccessCase> cases = {
      {"GET", "/status", "127.0.0.1:PORT", "", "", 200},
      {"GET", "/status", "localhost", "", "", 200},
      {"GET", "/status", "localhost:PORT", "", "", 200},
      {"GET", "/status", "[::1]:PORT", "", "", 200},
      {"GET", "/status", "192.168.1.20:7265", "", "", 403},
      {"GET", "/status", "brivo.example.com", "", "", 403},
      {"GET", "/status", "LOCALHOST", "", "", 403},
      {"GET", "/status", "127.0.0.1.evil.example:PORT", "", "", 403},
      // GET and HEAD are not judged on their origin.
      {"GET", "/status", "localhost:PORT", "https://evil.example", "cross-site", 200},
      {"HEAD", "/status", "localhost:PORT", "https://evil.example", "cross-site", 200},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "", "", 204},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "http://127.0.0.1:PORT", "same-origin", 204},
      {"POST", "/delay?sec=10", "localhost:PORT", "http://localhost:PORT", "", 204},
      {"POST", "/delay?sec=10", "[::1]:PORT", "http://[::1]:PORT", "none", 204},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "https://evil.example", "", 403},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "http://localhost:1", "", 403},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "https://localhost:PORT", "", 403},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "null", "", 403},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "", "cross-site", 403},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "", "same-site", 403},
      {"POST", "/delay?sec=10", "127.0.0.1:PORT", "http://localhost:PORT", "cross-site", 403},
      {"POST", "/delay?sec=10", "10.0.0.2:PORT", "", "", 403},
      {"PUT", "/config", "127.0.0.1:PORT", "https://evil.example", "", 403},
      {"DELETE", "/config", "127.0.0.1:PORT", "", "cross-site", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host=" + c.host + " Origin=" + c.origin +
                 " Sec-Fetch-Site=" + c.fetchSite);
    // An accepted POST leaves the delay at 10 s. Without this reset, the next refused row would
    // find that old value and fail its check that nothing changed.
    f.status.delayNs = 0;
    httplib::Headers h{{"Host", withPort(c.host, f.port)}};
    // The "null" row sends those four letters as the header's value, which is a different case
    // from the rows that send no Origin at all and are accepted.
    if (!c.origin.empty()) h.emplace("Origin", withPort(c.origin, f.port));
    if (!c.fetchSite.empty()) h.emplace("Sec-Fetch-Site", c.fetchSite);
    auto cli = f.client();
    // Any method not named here falls through to POST, so a row with a new method needs its own
    // branch. PUT carries a small JSON body, POST an empty one.
    httplib::Result r = c.method == "GET"    ? cli.Get(c.path.c_str(), h)
                        : c.method == "HEAD" ? cli.Head(c.path.c_str(), h)
                        : c.method == "PUT"  ? cli.Put(c.path.c_str(), h, "{}", "application/json")
                        : c.method == "DELETE" ? cli.Delete(c.path.c_str(), h)
                                               : cli.Post(c.path.c_str(), h, "", "text/plain");
    // A false result means that no HTTP answer came back at all. The test has to stop there,
    // because the lines below read the answer through r.
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      // An answer to HEAD carries no body, so for that method only the status can be compared.
      if (c.method != "HEAD") EXPECT_EQ(r->body, "requête refusée (origine non autorisée)\n");
      // A refused request changes nothing.
      EXPECT_EQ(f.status.delayNs.load(), 0);
    } else {
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
      // The delay is kept in nanoseconds: sec=10 gives 10 × 1,000,000,000. The comparison covers
      // the whole path with its query, so a row with another number of seconds would skip this
      // check.
      if (c.path == "/delay?sec=10") EXPECT_EQ(f.status.delayNs.load(), 10'000'000'000);
    }
  }
}

// An empty body or contentType switches that check off; it does not mean the answer must be empty.
// The 204 rows and the pages with long contents rely on this.
struct RouteCase {
  std::string method, path;
  int status;
  std::string body;         // exact body when not empty
  std::string contentType;  // prefix of Content-Type when not empty
};

// An unknown path gives 404 whatever the method, while a known path with the wrong method gives
// 405, and /config has its own 405 text. The order of the last two rows matters, since the
// addresses opened are compared by position after the loop.
TEST(RouteTable, PathsMethodsAndAnswers) {
  ControlFixture f;
  f.start();
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "", "text/html; charset=utf-8"},
      {"GET", "/overlay", 200, "", "text/html; charset=utf-8"},
      {"GET", "/status", 200, "", "application/json"},
      {"POST", "/status", 200, "", "application/json"},
      {"GET", "/status/", 404, "404 page not found\n", "text/plain"},
      {"GET", "/nothing-here", 404, "404 page not found\n", "text/plain"},
      {"GET", "/index.html", 404, "404 page not found\n", "text/plain"},
      {"POST", "/nothing-here", 404, "404 page not found\n", "text/plain"},
      {"GET", "/show", 405, "POST requis\n", "text/plain"},
      {"GET", "/delay", 405, "POST requis\n", "text/plain"},
      {"GET", "/filler", 405, "POST requis\n", "text/plain"},
      {"GET", "/game", 405, "POST requis\n", "text/plain"},
      {"PUT", "/delay", 405, "POST requis\n", "text/plain"},
      {"GET", "/filler-upload", 405, "POST requis\n", "text/plain"},
      {"PUT", "/config", 405, "méthode non supportée\n", "text/plain"},
      {"DELETE", "/config", 405, "méthode non supportée\n", "text/plain"},
      {"GET", "/config", 200, "", "application/json"},
      {"POST", "/show", 204, "", ""},
      {"GET", "/open-download", 405, "POST requis\n", "text/plain"},
      {"GET", "/open-stats", 405, "POST requis\n", "text/plain"},
      {"POST", "/open-download", 204, "", ""},
      {"POST", "/open-stats", 204, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto cli = f.client();
    httplib::Result r = c.method == "GET"      ? cli.Get(c.path.c_str())
                        : c.method == "PUT"    ? cli.Put(c.path.c_str(), "{}", "application/json")
                        : c.method == "DELETE" ? cli.Delete(c.path.c_str())
                                               : cli.Post(c.path.c_str(), "", "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body);
    // Calling rfind with position 0 looks only at the start of the text, so this is a prefix test:
    // "text/plain; charset=utf-8" would satisfy "text/plain". The value is streamed so that a
    // mismatch shows what was received.
    if (!c.contentType.empty())
      EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.contentType, 0), 0u)
          << r->get_header_value("Content-Type");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // /show opened the window once; the openers got their addresses.
  ASSERT_TRUE(f.windows.waitFor(1));
  // Stopping on a failed wait keeps urls[0] and urls[1] from indexing a list that is still too
  // short. Index 0 belongs to /open-download and 1 to /open-stats, in the order of the rows.
  ASSERT_TRUE(f.opener.urls.waitFor(2));
  auto urls = f.opener.urls.items();
  EXPECT_EQ(urls[0], control::kProductSite);
  EXPECT_EQ(urls[1], "http://localhost:" + std::to_string(f.port) + "/stats");
}

// The server starts before any replacement file exists, and the same server answers before, during
// and after the change. A page read once at startup would therefore fail the test.
TEST(RouteTable, PagesCanBeReplacedFromTheDataDirectoryWithoutRestart) {
  ControlFixture f;
  f.start();
  auto cli = f.client();
  // This first answer is kept until the end, where it is the reference for the page that must
  // return once the replacement is deleted.
  auto embedded = cli.Get("/");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->get_header_value("Cache-Control"), "no-store");

  writeText(f.dir / "control.html", "<p>mon panneau</p>");
  writeText(f.dir / "overlay.html", "<p>mon badge</p>");
  // The hex escape stops at P, which is not a hex digit, so the file starts with byte 0x89
  // followed by "PNG-logo". It is no real image: the route has to pass on the bytes as they are.
  writeText(f.dir / "logo.png", "\x89PNG-logo");
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>mon panneau</p>");
  EXPECT_EQ(cli.Get("/overlay")->body, "<p>mon badge</p>");
  for (const char* p : {"/logo.png", "/favicon.ico"}) {
    auto logo = cli.Get(p);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->status, 200);
    EXPECT_EQ(logo->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(logo->body, "\x89PNG-logo");
  }

  // Only the panel's file is removed, and the built-in page must come back on the next request,
  // byte for byte.
  std::filesystem::remove(f.dir / "control.html");
  EXPECT_EQ(cli.Get("/")->body, embedded->body);
}

// The panel's script modules: every built-in one served as a script, never
// kept by the browser, replaceable from the data directory like the page;
// no other name is looked up, there or among the assets.
TEST(RouteTable, PanelModulesAreServedAsScriptsAndCanBeReplaced) {
  ControlFixture f;
  f.start();
  auto cli = f.client();
  // The names keep their "control/" prefix, so putting a slash in front gives the request path, as
  // in "/control/main.js". The minimum of 5 stops the loop below from passing on an empty list.
  const auto names = assetNames("control/");
  ASSERT_GE(names.size(), 5u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = cli.Get("/" + name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // The names come from the asset list itself, which is why the lookup's result is dereferenced
    // directly.
    EXPECT_EQ(r->body, *asset(name));
  }
  // The page loads its entry module from there.
  EXPECT_NE(cli.Get("/")->body.find(R"(<script type="module" src="/control/main.js">)"),
            std::string::npos);

  std::filesystem::create_directories(f.dir / "control");
  writeText(f.dir / "control" / "main.js", "console.log('mon panneau');");
  // This file is on disk but has no built-in module of the same name, so the request for it below
  // must give 404. A file replaces a known module and does not add one.
  writeText(f.dir / "control" / "extra.js", "console.log('pas servi');");
  EXPECT_EQ(cli.Get("/control/main.js")->body, "console.log('mon panneau');");
  // Besides the extra file, these paths try the bare folder, a name without its extension, a
  // segment too many, a climb to the parent folder (plain, then with %2e for each dot), a
  // subfolder, and the page's file name, which is not a route.
  for (const char* p : {"/control/extra.js", "/control/", "/control/main", "/control/main.js/x",
                        "/control/../control.html", "/control/%2e%2e/control.html",
                        "/control/hud/hud.js", "/control.html"}) {
    SCOPED_TRACE(p);
    auto r = cli.Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  std::filesystem::remove(f.dir / "control" / "main.js");
  EXPECT_EQ(cli.Get("/control/main.js")->body, *asset("control/main.js"));
}

TEST(RouteTable, LogoRoutesServeTheEmbeddedLogoOrNotFoundWithoutOne) {
  ControlFixture f;
  f.start();
  for (const char* p : {"/logo.png", "/favicon.ico"}) {
    auto r = f.client().Get(p);
    ASSERT_TRUE(r);
    // The test accepts a build with or without an embedded logo and asks the same lookup which
    // answer to expect, so neither kind of build needs its own test.
    if (auto logo = asset("logo.png")) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::string(*logo));
      // A PNG file starts with byte 0x89 and then the letters "PNG", hence three characters from
      // position 1.
      EXPECT_EQ(r->body.substr(1, 3), "PNG");
    } else {
      EXPECT_EQ(r->status, 404);
    }
  }
}

// The exact route is registered after the folder that contains it, yet it must win: POST
// /sounds/list gives "liste", not "son /sounds/list". A GET there gives 405 and does not fall back
// to the folder's handler, although that one takes any method.
TEST(RouteTable, FeaturesRegisterTheirOwnExactAndFolderRoutes) {
  ControlFixture f;
  f.addRoutes = [](web::Routes& routes) {
    routes.handlePrefix("/sounds/", web::Methods::Any,
                        [](const web::Request& req, web::Response& res) {
                          control::answerText(res, 200, "son " + req.path);
                        });
    routes.handle("/sounds/list", web::Methods::Post, [](const web::Request&, web::Response& res) {
      control::answerText(res, 200, "liste");
    });
  };
  f.start();
  auto cli = f.client();
  // The handler's text has no line end, but the expected body does: answerText adds the newline.
  EXPECT_EQ(cli.Get("/sounds/a/b.mp3")->body, "son /sounds/a/b.mp3\n");
  EXPECT_EQ(cli.Post("/sounds/list", "", "text/plain")->body, "liste\n");
  EXPECT_EQ(cli.Get("/sounds/list")->status, 405);
  // The folder route is "/sounds/" with its slash, so the path without it lies outside the folder.
  EXPECT_EQ(cli.Get("/sounds")->status, 404);
}

TEST(BodyLimit, AnOversizedBodyIsRefusedWithoutReachingTheRoute) {
  ControlFixture f;
  f.start();
  Config before = f.config.get();
  // 2 << 20 is 2,097,152 characters. The JSON is well formed and uses a real setting, so the size
  // is what gets it refused.
  std::string huge = "{\"overlayLabel\":\"" + std::string(2 << 20, 'x') + "\"}";
  auto r = f.client().Post("/config", huge, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // Both copies of the settings are checked: the one in memory must equal the one taken before the
  // request, and no settings file may have been written.
  EXPECT_EQ(f.config.get(), before);
  EXPECT_FALSE(fileExists(f.dir / "config.json"));
}

TEST(Server, BindsLoopbackOnlyAndReportsAPortInUse) {
  ControlFixture f;
  f.start();
  // An empty route table is enough, because this second start has to fail on the port already held
  // by the fixture's server. The error must name the address and port so that a user can tell what
  // is taken.
  auto second = control::startControlServer(web::Routes{}, f.port, f.log);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("127.0.0.1:" + std::to_string(f.port)),
            std::string::npos);
  EXPECT_TRUE(
      f.log->contains("Interface de contrôle : http://localhost:" + std::to_string(f.port)));

  // Nothing answers on another address of the machine.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({asio::ip::make_address("192.0.2.1"), 9}, ec);  // picks the outgoing address
  // GTEST_SKIP leaves the test at once, so a machine without a network is reported as skipped
  // rather than failed. The port checks above have already run by then.
  if (ec) GTEST_SKIP() << "no non-loopback address";
  auto local = probe.local_endpoint(ec).address();
  if (ec || local.is_loopback()) GTEST_SKIP() << "no non-loopback address";
  asio::ip::tcp::socket sock(io);
  bool connected = false;
  sock.async_connect({local, static_cast<unsigned short>(f.port)},
                     [&](const boost::system::error_code& e) { connected = !e; });
  // run_for returns as soon as the connect handler has run, or after 5 s if the attempt gets no
  // reply. In the second case the handler has not set the flag, which stays false.
  io.run_for(std::chrono::seconds(5));  // refused or unanswered: both mean not served
  EXPECT_FALSE(connected) << "reachable on " << local.to_string();
}

TEST(WaitForServer, TrueOnceListeningFalseAtTheLimit) {
  int port = freePort();
  // Nothing listens yet on the port just picked, so the wait must use up its 600 ms and give
  // false. The fixture is started only afterwards.
  EXPECT_FALSE(control::waitForServer("127.0.0.1", port, 600ms));
  ControlFixture f;
  f.start();
  EXPECT_TRUE(control::waitForServer("localhost", f.port, 6s));
}

// One request written as is on a fresh connection; what comes back until
// the server closes it or `limit` passes.
std::string rawExchange(int port, const std::string& request,
                        std::chrono::milliseconds limit = 5s) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  std::string answer;
  char buf[4096];
  // A std::function is used because the lambda has to call itself by name to queue the next read.
  // It captures locals by reference, which holds because the handlers run only inside run_for
  // below.
  std::function<void()> more = [&] {
    sock.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, size_t n) {
      // The bytes are stored before the error is looked at. The server closing the connection also
      // arrives as an error, and that is what ends the chain of reads.
      answer.append(buf, n);
      if (!e) more();
    });
  };
  sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                     [&](const boost::system::error_code& ec) {
                       if (ec) return;
                       asio::write(sock, asio::buffer(request));
                       more();
                     });
  // This returns early once no read is pending, that is, after the server closes or the connection
  // fails. A connection left open costs the full limit. A failed connection gives an empty string.
  io.run_for(limit);
  return answer;
}

// The request is written by hand so that it has neither Content-Length nor Transfer-Encoding. The
// server must not wait for a body that is never announced. "Connection: close" makes the server
// end the exchange, so the helper need not use up its limit.
TEST(Server, APostWithoutLengthOrChunksHasAnEmptyBody) {
  ControlFixture f;
  f.start();
  // What `curl -X POST 'http://127.0.0.1:7265/delay?sec=30'` sends.
  std::string answer = rawExchange(
      f.port, "POST /delay?sec=30 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
                  "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
                  "Connection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << answer;
  EXPECT_EQ(f.status.delayNs.load(), 30'000'000'000);
}

TEST(Server, StatusWithTextsThatAreNotUtf8StillAnswers) {
  ControlFixture f;
  f.status.setRelayErr("dial : \xff\xfe r\xc3fus\xe9");
  Config c = defaultConfig();
  c.overlayLabel = "DIFF\xc9R\xc9";  // Latin-1, as an old settings file may hold
  f.config.set(c);
  f.start();
  auto r = f.client().Get("/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // With these arguments parse returns a discarded value instead of throwing, so a bad answer
  // fails on the next line with its text shown.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r->body;
  // Only the plain ASCII start is compared, which leaves open how the server replaces the bytes
  // that are not valid UTF-8.
  EXPECT_EQ(j["twitchRelayError"].get<std::string>().rfind("dial : ", 0), 0u);
}

TEST(Server, SlowAndIdleClientsDoNotFreezeIt) {
  ControlFixture f;
  f.start();
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint ep{asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(f.port)};
  // Keeping the sockets in this list keeps their connections open until the test ends. They send
  // nothing at all, so a server that gave each connection a blocked worker would need more than
  // 100 of them.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    idle.back()->connect(ep);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i)
    slow.emplace_back([&] {
      asio::io_context own;
      asio::ip::tcp::socket s(own);
      boost::system::error_code ec;
      s.connect(ep, ec);
      // The text stops inside a header value, without the blank line that ends the headers, so the
      // server never has a complete request to answer.
      const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (size_t k = 0; !ec && !stop; ++k) {
        // One byte goes out about every second, and the modulo keeps the index within the text
        // however long the loop runs. A failed write sets ec, which ends the loop without an
        // exception.
        asio::write(s, asio::buffer(head.data() + k % head.size(), 1), ec);
        // The one-second pause is cut into slices of 100 ms so that a thread notices the stop flag
        // quickly and the joins at the end stay short.
        for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
    });
  // The wait lets the slow clients connect and get a first byte or two out, so the requests below
  // meet a server that is already loaded.
  std::this_thread::sleep_for(1500ms);
  // A new client in each round needs a new connection, which checks that the server still accepts
  // them and not just that an old one keeps working. The 2 s limits turn a frozen server into a
  // failure.
  for (int round = 0; round < 3; ++round) {
    auto cli = f.client();
    cli.set_connection_timeout(2s);
    cli.set_read_timeout(2s);
    auto r = cli.Get("/status");
    ASSERT_TRUE(r) << "/status not answered within 2 s";
    EXPECT_EQ(r->status, 200);
  }
  // The flag has to be set before the joins, since the slow threads otherwise loop until a write
  // fails.
  stop = true;
  for (auto& t : slow) t.join();
}

}  // namespace
}  // namespace brivo::test
