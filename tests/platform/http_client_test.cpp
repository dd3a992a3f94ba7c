// The outgoing HTTP client against loopback servers: headers, bodies,
// redirects, gzip and deflate, body caps, time limit, refused schemes and
// certificate checking (openssl s_server as the TLS peer).
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/strings.h"
#include "common/version.h"
#include "http_standin.h"
#include "support/testsupport.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <wincrypt.h>
#endif

namespace brivo::http {
namespace {

using test::HttpStandIn;
using test::SeenRequest;
using test::StandInReply;

TEST(FormEncode, SortsKeysAndEscapes) {
  EXPECT_EQ(queryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(formEncode({{"z", "1"}, {"a", "x y"}, {"m", ""}, {"a", "2"}}), "a=x+y&a=2&m=&z=1");
}

TEST(HttpParts, DisplayUrlHidesQueryAndUser) {
  EXPECT_EQ(detail::displayUrl("https://u:p@h.example/a/b?token=1#f"), "https://h.example/a/b");
  EXPECT_EQ(detail::displayUrl("http://h:8080/x#frag"), "http://h:8080/x");
  EXPECT_EQ(detail::displayUrl("https://h/path@x?q"), "https://h/path@x");
}

TEST(HttpParts, HeaderLinesAndBodyCap) {
  Fields h;
  detail::addHeaderLine("HTTP/1.1 302 Found\r\n", h);
  detail::addHeaderLine("Location: /new\r\n", h);
  detail::addHeaderLine("HTTP/1.1 200 OK\r\n", h);  // the next answer starts afresh
  detail::addHeaderLine("Content-Type:  text/plain \r\n", h);
  detail::addHeaderLine("\r\n", h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>("Content-Type", "text/plain")));

  struct Case {
    bool cut;
    std::vector<std::string> chunks;
    bool overflow;
    std::string body;
  };
  std::vector<Case> cases = {
      {false, {"abc", "de"}, false, "abcde"},       // exactly the cap
      {false, {"abc", "def"}, true, "abc"},         // over: the chunk is refused
      {true, {"abc", "defg", "h"}, true, "abcde"},  // over and cut: the first 5 bytes kept
      {true, {"abcdef"}, true, "abcde"},            // one chunk over
      {false, {"", "abcde", ""}, false, "abcde"},   // empty chunks
  };
  for (auto& c : cases) {
    detail::BodySink sink(Limits{std::chrono::seconds(1), 5, c.cut});
    bool going = true;
    for (auto& chunk : c.chunks)
      if (going) going = sink.append(chunk.data(), chunk.size());
    EXPECT_EQ(sink.overflow(), c.overflow) << c.body;
    EXPECT_EQ(going, !c.overflow);
    if (c.cut || !c.overflow) EXPECT_EQ(sink.body(), c.body);
  }
}

TEST(HttpParts, RedirectTargets) {
  struct Case {
    std::string base, location, expect;  // expect "" : refused
  };
  std::vector<Case> cases = {
      {"http://h:1/a/b?x=1", "/c", "http://h:1/c"},
      {"http://h:1/a/b?x=1", "c/d?y=2", "http://h:1/a/c/d?y=2"},
      {"http://h:1/a/b", "../c", "http://h:1/c"},
      {"http://h:1/a/b/", "./c", "http://h:1/a/b/c"},
      {"http://h:1/a/b?x=1", "?y=2", "http://h:1/a/b?y=2"},
      {"http://h:1/a", "//other:2/p", "http://other:2/p"},
      {"https://h/a", "//other/p", "https://other/p"},
      {"http://h/a", "https://s.example/p#frag", "https://s.example/p"},
      {"http://h/a", "HTTPS://S.example", "https://S.example/"},
      {"https://h/a", "https://h/b", "https://h/b"},
      {"https://h/a", "http://h/b", ""},  // never from TLS to plain text
      {"https://h/a", "//h:80/b", "https://h:80/b"},
      {"http://h/a", "ftp://h/b", ""},
      {"http://h/a", "file:///etc/passwd", ""},
      {"http://h/a", "javascript:alert(1)", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.location);
    auto t = detail::redirectTarget(c.base, c.location);
    if (c.expect.empty()) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(*t, c.expect);
    }
  }
  EXPECT_EQ(detail::urlOrigin("https://User@Host.example/x"), "https://host.example:443");
  EXPECT_EQ(detail::urlOrigin("http://h:8080"), "http://h:8080");
  EXPECT_EQ(detail::urlOrigin("http://[::1]/x"), "http://[::1]:80");
  EXPECT_EQ(detail::urlOrigin("ftp://h/"), "");
}

TEST(HttpParts, RedirectedRequests) {
  Request post;
  post.method = "POST";
  post.url = "http://h:1/a";
  post.body = "k=v";
  post.headers = {{"Authorization", "Bearer t"},
                  {"Content-Type", "application/x-www-form-urlencoded"},
                  {"Cookie", "c=1"},
                  {"X-Keep", "1"}};
  struct Case {
    std::string method;
    long status;
    std::string target;
    std::string method2;
    bool body;
    bool credentials;
  };
  std::vector<Case> cases = {
      {"POST", 302, "http://h:1/b", "GET", false, true},
      {"POST", 301, "http://h:1/b", "GET", false, true},
      {"POST", 303, "http://h:1/b", "GET", false, true},
      {"POST", 307, "http://h:1/b", "POST", true, true},
      {"POST", 308, "http://h:1/b", "POST", true, true},
      {"PUT", 302, "http://h:1/b", "PUT", true, true},
      {"PUT", 303, "http://h:1/b", "GET", false, true},
      {"HEAD", 303, "http://h:1/b", "HEAD", true, true},
      {"POST", 307, "http://h:2/b", "POST", true, false},   // another port
      {"POST", 307, "http://g:1/b", "POST", true, false},   // another host
      {"POST", 307, "https://h:1/b", "POST", true, false},  // another scheme
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.target);
    Request r = post;
    r.method = c.method;
    Request n = detail::redirectedRequest(r, c.status, c.target);
    EXPECT_EQ(n.url, c.target);
    EXPECT_EQ(n.method, c.method2);
    EXPECT_EQ(n.body, c.body ? "k=v" : "");
    auto has = [&](std::string_view name) {
      for (auto& [k, v] : n.headers)
        if (k == name) return true;
      return false;
    };
    EXPECT_EQ(has("Authorization"), c.credentials);
    EXPECT_EQ(has("Cookie"), c.credentials);
    EXPECT_EQ(has("Content-Type"), c.body);
    EXPECT_TRUE(has("X-Keep"));
  }
}

TEST(HttpParts, ContentDecoder) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "ligne " + std::to_string(i * 7919 % 1000);
  // gzip with a file name and a comment in its header, as gzip(1) writes it.
  std::string named = test::gzipOf(text);
  named[3] = 8 | 16;
  named.insert(10, std::string("nom.txt\0commentaire\0", 20));
  std::string rawDeflate = test::rawDeflate(text);
  struct Case {
    std::string name, encoding, body;
  };
  std::vector<Case> cases = {
      {"gzip", "gzip", test::gzipOf(text)},
      {"x-gzip", " X-GZIP ", test::gzipOf(text)},
      {"named gzip", "gzip", named},
      {"zlib", "deflate", test::zlibOf(text)},
      {"raw deflate", "Deflate", rawDeflate},
      {"identity", "", text},
      {"unknown", "br", text},
  };
  for (auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(7), size_t(1 << 20)}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      detail::ContentDecoder d(c.encoding);
      EXPECT_EQ(d.decodes(), c.name != "identity" && c.name != "unknown");
      detail::BodySink sink(Limits{std::chrono::seconds(1), 1 << 20, false});
      for (size_t at = 0; at < c.body.size(); at += piece) {
        auto more = d.feed(c.body.data() + at, std::min(piece, c.body.size() - at), sink);
        ASSERT_TRUE(more) << more.error().message();
        ASSERT_TRUE(*more);
      }
      EXPECT_TRUE(d.finish());
      EXPECT_EQ(sink.body(), text);
    }
  }

  // Damaged streams: a wrong check value, a cut stream, not gzip at all.
  std::string badCrc = test::gzipOf(text);
  badCrc[badCrc.size() - 6] ^= 1;
  std::string badAdler = test::zlibOf(text);
  badAdler.back() ^= 1;
  std::string badSize = test::gzipOf(text);
  badSize[badSize.size() - 1] ^= 1;
  std::string cut = test::gzipOf(text);
  cut.resize(cut.size() / 2);
  std::vector<Case> damaged = {
      {"crc", "gzip", badCrc},
      {"adler", "deflate", badAdler},
      {"size", "gzip", badSize},
      {"cut", "gzip", cut},
      {"not gzip", "gzip", "hello world, plain text"},
      {"garbage deflate", "deflate", std::string("\x78\x9c\xff\xff\xff\xff\xff", 7)},
  };
  for (auto& c : damaged) {
    SCOPED_TRACE(c.name);
    detail::ContentDecoder d(c.encoding);
    detail::BodySink sink(Limits{std::chrono::seconds(1), 1 << 20, false});
    auto more = d.feed(c.body.data(), c.body.size(), sink);
    bool failed = !more || !d.finish();
    EXPECT_TRUE(failed);
    if (!more)
      EXPECT_NE(more.error().message().find("encodage de la réponse invalide"), std::string::npos);
  }

  // 50 MB of zeros compress to about 50 kB: decoding stops at the cap.
  std::string bomb = test::gzipOf(std::string(50 << 20, '\0'));
  ASSERT_LT(bomb.size(), 100000u);
  detail::ContentDecoder d("gzip");
  detail::BodySink sink(Limits{std::chrono::seconds(1), 100000, true});
  auto more = d.feed(bomb.data(), bomb.size(), sink);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_TRUE(sink.overflow());
  EXPECT_EQ(sink.body(), std::string(100000, '\0'));
}

StandInReply echo(const SeenRequest& req) {
  StandInReply r;
  r.status = 418;
  r.headers = {{"X-Reply", "oui"}, {"Content-Type", "text/plain"}};
  r.body = req.method + "|" + req.header("X-Test") + "|" + req.header("Content-Type") + "|" +
           req.query + "|" + req.body;
  return r;
}

TEST(HttpClient, GetAndPostShapes) {
  HttpStandIn s;
  s.on("/echo", echo);
  Client c;
  auto g = c.get(s.base() + "/echo?a=1&b=%20", {{"X-Test", "1"}});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->status, 418);  // any status is an answer
  EXPECT_EQ(g->body, "GET|1||a=1&b=%20|");
  EXPECT_EQ(g->header("x-reply"), "oui");
  auto seen = s.seen("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("Brivo/") + kVersion);

  auto f = c.postForm(s.base() + "/echo", {{"b", "2 3"}, {"a", "1"}});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->body, "POST||application/x-www-form-urlencoded||a=1&b=2+3");

  auto j = c.postJson(s.base() + "/echo", R"({"k":"v"})", {{"X-Test", "j"}});
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->body, R"(POST|j|application/json||{"k":"v"})");

  // A POST without body still says so; other methods go as given.
  auto empty = c.postJson(s.base() + "/echo", "");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->body, "POST||application/json||");
  seen = s.seen("/echo");
  EXPECT_EQ(seen.back().header("Content-Length"), "0");
  for (std::string m : {"PUT", "PATCH", "DELETE"}) {
    Request r;
    r.method = m;
    r.url = s.base() + "/echo";
    r.body = m == "DELETE" ? "" : "x=1";
    auto a = c.send(r);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(s.seen("/echo").back().method, m);
    EXPECT_EQ(s.seen("/echo").back().body, r.body);
  }
  Request head;
  head.method = "HEAD";
  head.url = s.base() + "/echo";
  auto h = c.send(head);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 418);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->header("X-Reply"), "oui");
  EXPECT_EQ(s.seen("/echo").back().method, "HEAD");
}

TEST(HttpClient, FollowsRedirects) {
  HttpStandIn s, other;
  auto redirect = [](int status, std::string to) {
    return [=](const SeenRequest&) {
      StandInReply r;
      r.status = status;
      r.headers = {{"Location", to}, {"X-Hop", "1"}};
      return r;
    };
  };
  s.on("/old", redirect(302, "/new"));
  s.on("/see-other", redirect(303, "new?from=303"));
  s.on("/keep", redirect(307, "/new"));
  s.on("/away", redirect(301, other.base() + "/new"));
  s.on("/loop", redirect(302, "/loop"));
  s.on("/new", echo);
  other.on("/new", echo);
  Client c;

  auto r = c.get(s.base() + "/old", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "GET||||");
  EXPECT_EQ(r->header("X-Reply"), "oui");  // headers of the final answer only
  EXPECT_EQ(r->header("X-Hop"), "");
  EXPECT_EQ(r->header("Location"), "");
  EXPECT_EQ(s.seen("/new").back().header("Authorization"), "Bearer t");  // same origin

  auto p = c.postForm(s.base() + "/see-other", {{"a", "1"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->body.substr(0, 4), "GET|");
  EXPECT_EQ(s.seen("/new").back().body, "");
  EXPECT_EQ(s.seen("/new").back().query, "from=303");

  auto k = c.postForm(s.base() + "/keep", {{"a", "1"}});
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->body, "POST||application/x-www-form-urlencoded||a=1");

  // Credentials stay with the origin that was given them.
  auto a = c.get(s.base() + "/away", {{"Authorization", "Bearer t"}, {"X-Test", "kept"}});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "GET|kept|||");
  ASSERT_EQ(other.count("/new"), 1);
  EXPECT_EQ(other.seen("/new")[0].header("Authorization"), "");

  auto loop = c.get(s.base() + "/loop?token=secret123");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("trop de redirections"), std::string::npos)
      << loop.error().message();
  EXPECT_EQ(loop.error().message().find("secret123"), std::string::npos);
  EXPECT_EQ(s.count("/loop"), detail::kMaxRedirects + 1);
}

TEST(HttpClient, CompressedAnswersAndBodyCaps) {
  HttpStandIn s;
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "ligne " + std::to_string(i % 977) + "\n";
  s.on("/big", [&](const SeenRequest&) {
    StandInReply r;
    r.body = text;
    r.compressible = true;
    r.headers = {{"Content-Type", "text/plain"}};
    return r;
  });
  s.reply("/plain", 200, text);
  Client c;

  auto r = c.get(s.base() + "/big");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, text);
  EXPECT_FALSE(r->truncated);
  std::string offered = toLower(s.seen("/big").back().header("Accept-Encoding"));
  EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
  EXPECT_NE(offered.find("deflate"), std::string::npos) << offered;

  for (std::string enc : {"gzip", "deflate"}) {
    SCOPED_TRACE(enc);
    auto a = c.get(s.base() + "/big", {{"Accept-Encoding", enc}});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(s.seen("/big").back().headerCount("Accept-Encoding"), 1u);
    EXPECT_EQ(a->body, text);
  }

  // The cap counts decoded bytes, so a small compressed body cannot blow up.
  for (std::string path : {"/big", "/plain"}) {
    SCOPED_TRACE(path);
    Limits small{std::chrono::seconds(10), 1000, false};
    auto over = c.get(s.base() + path + "?token=secret123", {}, small);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("réponse trop volumineuse"), std::string::npos)
        << over.error().message();
    EXPECT_EQ(over.error().message().find("secret123"), std::string::npos);

    Limits cut{std::chrono::seconds(10), 1000, true};
    auto part = c.get(s.base() + path, {}, cut);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(part->status, 200);
    EXPECT_TRUE(part->truncated);
    EXPECT_EQ(part->body, text.substr(0, 1000));

    Limits exact{std::chrono::seconds(10), text.size(), false};
    auto whole = c.get(s.base() + path, {}, exact);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(whole->body, text);
  }
}

TEST(HttpClient, TransportErrorsAreFrenchWithoutQuery) {
  Client c;
  HttpStandIn s;
  s.stall("/slow");
  // The answer keeps coming, a byte every 100 ms, far past the limit.
  s.on("/trickle", [](const SeenRequest&) {
    StandInReply r;
    r.body = std::string(600, 'x');
    r.trickle = std::chrono::milliseconds(100);
    return r;
  });
  struct Case {
    std::string name;
    std::string url;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"time limit", s.base() + "/slow?token=secret123", "délai dépassé"},
      {"trickling body", s.base() + "/trickle?token=secret123", "délai dépassé"},
      {"refused", "http://127.0.0.1:" + std::to_string(test::freePort()) + "/x?token=secret123",
       "connexion refusée"},
      {"file scheme", "file:///etc/passwd?token=secret123", "protocole non supporté"},
      {"ftp scheme", "ftp://127.0.0.1/x?token=secret123", "protocole non supporté"},
      {"user info", "ftp://user:secret123@127.0.0.1/x", "protocole non supporté"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.get(k.url, {}, Limits{std::chrono::milliseconds(700), 1000, false});
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_TRUE(startsWith(m, "GET ")) << m;
    EXPECT_NE(m.find(k.expect), std::string::npos) << m;
    EXPECT_EQ(m.find("secret123"), std::string::npos) << m;
  }
  s.release();
}

// A stop asked on the request's token ends it while the server still holds
// the answer (the limit is far away); a token already stopped sends nothing.
TEST(HttpClient, CancelEndsARequestTheServerHolds) {
  Client c;
  HttpStandIn s;
  s.stall("/held");
  std::stop_source cancel;
  Request req;
  req.url = s.base() + "/held?token=secret123";
  req.limits = Limits{std::chrono::seconds(120), 1000, false};
  req.cancel = cancel.get_token();
  Result<Response> r = Error("pas de réponse");
  std::thread caller([&] { r = c.send(req); });
  ASSERT_TRUE(test::eventually([&] { return s.count("/held") == 1; }, std::chrono::seconds(30)));
  cancel.request_stop();
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("requête annulée"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret123"), std::string::npos);
  auto again = c.send(req);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("requête annulée"), std::string::npos);
  s.release();
  EXPECT_EQ(s.count("/held"), 1) << "nothing sent once stopped";
}

bool runOpenssl(std::vector<std::string> args, const std::filesystem::path& log) {
  args.insert(args.begin(), "openssl");
  test::Child c(args, log);
  return c.wait(std::chrono::seconds(60)) == 0;
}

#ifdef _WIN32
// A root in the user's Root store until removed. The store is closed at
// once so that the addition reaches the registry, where the chain engine
// reads it when the first certificate is checked.
class TrustedRoot {
 public:
  explicit TrustedRoot(std::string der) : der_(std::move(der)) {
    HCERTSTORE store = openRoot();
    if (!store) return;
    ok_ = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()), DWORD(der_.size()),
        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (!ok_) return;
    HCERTSTORE store = openRoot();
    if (!store) return;
    PCCERT_CONTEXT mine = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()), DWORD(der_.size()));
    if (mine) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, mine, nullptr))
        CertDeleteCertificateFromStore(found);  // frees `found`
      CertFreeCertificateContext(mine);
    }
    CertCloseStore(store, 0);
  }
  bool ok() const { return ok_; }

 private:
  // The user's own registry store, not the Root collection (through which
  // Wine does not write a deletion back).
  static HCERTSTORE openRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         L"Root");
  }
  std::string der_;
  bool ok_ = false;
};
#endif

// Two test roots made once for the program: "trusted" (on Windows, in the
// user's Root store before any certificate is checked, since Wine's chain
// engine does not see later additions) and "unknown".
class TestRoots : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    for (std::string name : {"trusted", "unknown"}) {
      if (!runOpenssl(
              {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
               "/CN=Brivo test root " + name, "-days", "2", "-keyout",
               (*dir_ / (name + ".key")).string(), "-out", (*dir_ / (name + ".pem")).string()},
              *dir_ / "openssl.log")) {
        error_ = test::readText(*dir_ / "openssl.log");
        return;
      }
    }
#ifdef _WIN32
    runOpenssl({"x509", "-in", (*dir_ / "trusted.pem").string(), "-outform", "DER", "-out",
                (*dir_ / "trusted.der").string()},
               *dir_ / "openssl.log");
    std::ifstream in(*dir_ / "trusted.der", std::ios::binary);
    trusted_ = std::make_unique<TrustedRoot>(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!trusted_->ok())
      error_ = "CertAddEncodedCertificateToStore: " + std::to_string(GetLastError());
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    trusted_.reset();
#endif
    dir_.reset();
  }
  static const std::string& error() { return error_; }
  static std::filesystem::path pem(const std::string& name) { return *dir_ / (name + ".pem"); }
  static std::filesystem::path key(const std::string& name) { return *dir_ / (name + ".key"); }

 private:
  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::string error_;
#ifdef _WIN32
  static inline std::unique_ptr<TrustedRoot> trusted_;
#endif
};
const auto* const kRoots = ::testing::AddGlobalTestEnvironment(new TestRoots);

// openssl s_server on 127.0.0.1 with a certificate signed by one of the test
// roots, answering with a fixed file.
class TlsPeer {
 public:
  static constexpr const char* kAnswer = "réponse chiffrée";

  TlsPeer(const test::TempDir& dir, const std::string& root) {
    if (!TestRoots::error().empty()) {
      error_ = TestRoots::error();
      return;
    }
    auto log = dir / "openssl.log";
    // Wine matches the host against DNS names only, hence 127.0.0.1 twice.
    std::ofstream(dir / "leaf.ext") << "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n"
                                       "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    bool made =
        runOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                    (dir / "leaf.key").string(), "-out", (dir / "leaf.csr").string()},
                   log) &&
        runOpenssl({"x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA",
                    TestRoots::pem(root).string(), "-CAkey", TestRoots::key(root).string(),
                    "-set_serial", "1", "-days", "2", "-extfile", (dir / "leaf.ext").string(),
                    "-out", (dir / "leaf.pem").string()},
                   log);
    if (!made) {
      error_ = test::readText(log);
      return;
    }
    // -HTTP sends the named file, taken as a whole answer, from the folder
    // s_server runs in.
    std::ofstream(dir / "answer.http", std::ios::binary)
        << "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " << std::strlen(kAnswer)
        << "\r\n\r\n"
        << kAnswer;
    auto quoted = [](const std::filesystem::path& p) { return "'" + test::hostPath(p) + "'"; };
    // On a port of the system's choosing, which s_server prints.
    server_ = test::Child(
        {"sh", "-c",
         "cd " + quoted(dir.path()) + " && exec openssl s_server -HTTP -accept 127.0.0.1:0 -cert " +
             quoted(dir / "leaf.pem") + " -key " + quoted(dir / "leaf.key")},
        dir / "s_server.log");
    auto port = test::waitForReportedPort(dir / "s_server.log",
                                          "ACCEPT 127.0.0.1:", std::chrono::seconds(30), server_);
    if (port)
      port_ = *port;
    else
      error_ = "s_server: " + test::readText(dir / "s_server.log");
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // s_server takes a query as part of the file name: none unless asked.
  std::string url(const std::string& query = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/answer.http" + query;
  }

 private:
  std::string error_;
  int port_ = 0;
  test::Child server_;
};

TEST(HttpClient, UntrustedCertificateIsRefused) {
  test::TempDir dir;
  TlsPeer peer(dir, "unknown");
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto r =
      Client().get(peer.url("?k=secret123"), {}, Limits{std::chrono::seconds(20), 1 << 20, false});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
#ifdef _WIN32
  // Wine's WinHTTP reports an unknown root as a failed TLS negotiation
  // (Windows as a refused certificate).
  EXPECT_TRUE(m.find("certificat du serveur refusé") != std::string::npos ||
              m.find("échec de la négociation TLS") != std::string::npos)
      << m;
#else
  EXPECT_NE(m.find("certificat du serveur refusé"), std::string::npos) << m;
#endif
  EXPECT_EQ(m.find("secret123"), std::string::npos) << m;
}

TEST(HttpClient, TrustedCertificateIsAccepted) {
#ifndef _WIN32
  GTEST_SKIP() << "libcurl reads the system's root bundle: a test root cannot be trusted for "
                  "this process alone (the Windows build installs one in the user's store)";
#else
  test::TempDir dir;
  TlsPeer peer(dir, "trusted");
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto r = Client().get(peer.url(), {}, Limits{std::chrono::seconds(20), 1 << 20, false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, TlsPeer::kAnswer);
#endif
}

}  // namespace
}  // namespace brivo::http
