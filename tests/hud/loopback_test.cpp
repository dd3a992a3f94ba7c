// The HUD server on loopback through a plain HTTP client, on Linux and under
// Wine: real game posts are taken in, pages are served, and no request path
// reaches a file outside the HUD folder, Windows spellings included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "hud/server.h"
#include "support/http_request.h"
#include "support/testsupport.h"

namespace brivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "CCWJu64ZV3JHDT8hZc";  // the captured posts' token

struct HudOnLoopback {
  TempDir dir;
  fs::path hudDir = dir / "hud";
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::unique_ptr<hud::Hud> hud = std::make_unique<hud::Hud>(kToken, log);
  std::unique_ptr<web::Server> server;
  int port = 0;

  HudOnLoopback() {
    EXPECT_TRUE(makeDirs(hudDir / "maps"));
    writeText(hudDir / "index.html", "<h1>HUD</h1>");
    writeText(dir / "secret.txt", "TOPSECRET");
    hud::HudServerOptions o;
    o.hudDir = hudDir;
    web::Routes routes;
    hud::registerHudRoutes(routes, *hud, o);
    server = hud::makeHudServer(std::move(routes), 0, log, o);
    EXPECT_TRUE(server->start());
    port = server->port();
  }
  ~HudOnLoopback() { server->stop(); }
};

TEST(HudLoopback, GamePostsAndPages) {
  HudOnLoopback h;
  for (const char* f :
       {"cs2-player-04-live.json", "cs2-player-06-round-over-ct-win-defused.json"}) {
    auto r = httpRequest(h.port, "POST", "/", readText(fixturesDir() / "gsi" / f),
                         {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << f;
    EXPECT_EQ(r->status, 200) << f;
  }
  auto s = h.hud->snapshot().match;
  EXPECT_EQ(s.roundsMap, "de_dust2");
  ASSERT_EQ(s.rounds.size(), 1u);
  EXPECT_EQ(s.rounds[0]["how"], "defuse");

  auto page = httpRequest(h.port, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<h1>HUD</h1>");

  // A post from another site's page is refused before it is read.
  auto forged = httpRequest(h.port, "POST", "/api/options", R"({"radarSize": 10})",
                            {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
}

TEST(HudLoopback, PathsNeverLeaveTheHudFolder) {
  HudOnLoopback h;
  const char* climbs[] = {
      "/../secret.txt",        "/%2e%2e/secret.txt",         "/..%2fsecret.txt",
      "/..%5csecret.txt",      "/%2e%2e%5csecret.txt",       "/maps%5c..%5c..%5csecret.txt",
      "/..%5c..%5csecret.txt", "/%5c..%5csecret.txt",        "/C:%5csecret.txt",
      "/c:/secret.txt",        "/%5c%5c127.0.0.1%5cc$%5cx",  "/index.html%00.txt",
      "/index.html::$DATA",    "/maps/..%5c..%5csecret.txt",
  };
  const std::string own = readText(h.dir / "secret.txt");
  for (const char* p : climbs) {
    auto r = httpRequest(h.port, "GET", p);
    ASSERT_TRUE(r) << p;
    EXPECT_NE(r->status, 200) << p;
    EXPECT_EQ(r->body.find(own), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace brivo::test
