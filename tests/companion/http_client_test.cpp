// The shared outgoing HTTP client against loopback servers: headers, bodies,
// gzip, body caps, time limit, refused schemes and certificate checking.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include "common/strings.h"
#include "twitch/oauth_standins.h"

namespace brivo::http {
namespace {

using test::StandIn;

TEST(FormEncode, SortsKeysAndEscapes) {
  EXPECT_EQ(queryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(formEncode({{"z", "1"}, {"a", "x y"}, {"m", ""}, {"a", "2"}}), "a=x+y&a=2&m=&z=1");
}

TEST(HttpClient, GetAndPostShapes) {
  StandIn s;
  s.on("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 418;
    res.set_header("X-Reply", "oui");
    res.set_content(req.method + "|" + req.get_header_value("X-Test") + "|" +
                        req.get_header_value("Content-Type") + "|" + req.body,
                    "text/plain");
  });
  Client c;
  auto g = c.get(s.base() + "/echo", {{"X-Test", "1"}});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->status, 418);  // any status is an answer
  EXPECT_EQ(g->body, "GET|1||");
  EXPECT_EQ(g->header("x-reply"), "oui");

  auto f = c.postForm(s.base() + "/echo", {{"b", "2 3"}, {"a", "1"}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "POST||application/x-www-form-urlencoded|a=1&b=2+3");

  auto j = c.postJson(s.base() + "/echo", R"({"k":"v"})", {{"X-Test", "j"}});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->body, R"(POST|j|application/json|{"k":"v"})");
}

TEST(HttpClient, FollowsRedirects) {
  StandIn s;
  s.on("/old",
       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  s.reply("/new", 200, "ici", "text/plain");
  auto r = Client().get(s.base() + "/old");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ici");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");  // headers of the final answer
}

TEST(HttpClient, GzipAndBodyCaps) {
  StandIn s;
  const std::string text(300000, 'a');
  s.reply("/big", 200, text, "text/plain");  // compressed by the server on request
  Client c;
  auto r = c.get(s.base() + "/big");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->header("Content-Encoding"), "");  // gzip or br, decoded
  EXPECT_EQ(r->body, text);
  EXPECT_FALSE(r->truncated);
  auto gz = c.get(s.base() + "/big", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_EQ(gz->header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz->body, text);

  // The cap counts decoded bytes, so a small compressed body cannot blow up.
  Limits small{std::chrono::seconds(10), 1000, false};
  auto over = c.get(s.base() + "/big", {}, small);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("réponse trop volumineuse"), std::string::npos);

  Limits cut{std::chrono::seconds(10), 1000, true};
  auto part = c.get(s.base() + "/big", {}, cut);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->status, 200);
  EXPECT_TRUE(part->truncated);
  EXPECT_EQ(part->body, std::string(1000, 'a'));
}

TEST(HttpClient, TransportErrorsAreFrenchWithoutQuery) {
  Client c;
  StandIn s;
  s.stall("/slow");
  struct Case {
    std::string name;
    std::string url;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"time limit", s.base() + "/slow?token=secret123", "délai dépassé"},
      {"refused", "http://127.0.0.1:" + std::to_string(test::freePort()) + "/x?token=secret123",
       "connexion refusée"},
      {"file scheme", "file:///etc/passwd?token=secret123", "protocole non supporté"},
      {"ftp scheme", "ftp://127.0.0.1/x?token=secret123", "protocole non supporté"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.get(k.url, {}, Limits{std::chrono::milliseconds(500), 1000, false});
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_TRUE(startsWith(m, "GET ")) << m;
    EXPECT_NE(m.find(k.expect), std::string::npos) << m;
    EXPECT_EQ(m.find("secret123"), std::string::npos) << m;
  }
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
  test::TempDir dir;
  auto key = dir / "key.pem", cert = dir / "cert.pem";
  test::Child gen({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                   "/CN=127.0.0.1", "-days", "1", "-keyout", key.string(), "-out", cert.string()},
                  dir / "openssl.log");
  ASSERT_EQ(gen.wait(std::chrono::seconds(60)), 0);
  httplib::SSLServer srv(cert.c_str(), key.c_str());
  ASSERT_TRUE(srv.is_valid());
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  test::waitRunning(srv);

  Client c;
  auto r = c.get("https://127.0.0.1:" + std::to_string(port) + "/");
  srv.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificat du serveur refusé"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace brivo::http
