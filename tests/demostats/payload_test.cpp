// demo_stats and demo_kills in the payload the HUD server streams on
// /events, fed by game posts: the map-end refresh and the load of the last
// demo, over a game folder holding a real demo with grafted events.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/files.h"
#include "demo_graft.h"
#include "demostats/feature.h"
#include "hud/feature.h"
#include "hud/server.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "DemoStatsToken1";

class DemoPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(dir / "hud"));
    ASSERT_TRUE(makeDirs(dir / "game" / "replays"));
    log = std::make_shared<MemoryLogger>();
    hud = std::make_unique<hud::Hud>(kToken, log);
    demostats::DemoStatsDeps d;
    d.dirs = [this] { return std::vector<fs::path>{dir / "game", dir / "game" / "replays"}; };
    d.tasks = &tasks;
    d.clock = &clock;
    d.log = log;
    d.broadcast = [this] { hud->broadcast(); };
    stats = std::make_unique<demostats::DemoStats>(std::move(d));
    link = std::make_unique<hud::HudLink>(*hud, routes);
    demostats::addDemoPayload(*link, *stats);
    hud::HudServerOptions o;
    o.hudDir = dir / "hud";
    hud::registerHudRoutes(routes, *hud, o);
    server = hud::makeHudServer(routes, 0, log, o);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(test::waitForPort(server->port(), 10s));
  }
  void TearDown() override {
    server->stop();
    tasks.stop();
  }

  void putDemo(const std::string& name, std::chrono::seconds age) {
    auto g = test::graftedDemo();
    ASSERT_FALSE(g.bytes.empty());
    human = std::to_string(g.humanSteamId);
    fs::path p = dir / "game" / name;
    ASSERT_TRUE(writeFileAtomic(p, std::string(g.bytes.begin(), g.bytes.end())));
    auto t = std::chrono::file_clock::from_sys(clock.wallNow() - age);
    fs::last_write_time(p, std::chrono::time_point_cast<fs::file_time_type::duration>(t));
  }
  void postState(json state) {
    state["auth"] = {{"token", kToken}};
    httplib::Client c("127.0.0.1", server->port());
    auto r = c.Post("/", state.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  // The first frame a new page of /events receives: the last payload.
  json lastPayload() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    std::string buf;
    c.Get("/events", [&](const char* data, size_t n) {
      buf.append(data, n);
      return buf.find("\n\n") == std::string::npos;
    });
    size_t at = buf.find("data: ");
    EXPECT_NE(at, std::string::npos) << buf;
    if (at == std::string::npos) return json();
    return json::parse(buf.substr(at + 6, buf.find("\n\n", at) - at - 6));
  }

  test::TempDir dir;
  FakeClock clock;
  TaskGroup tasks;
  std::shared_ptr<MemoryLogger> log;
  std::unique_ptr<hud::Hud> hud;
  web::Routes routes;
  std::unique_ptr<hud::HudLink> link;
  std::unique_ptr<demostats::DemoStats> stats;
  std::unique_ptr<web::Server> server;
  std::string human;
};

}  // namespace

TEST_F(DemoPayloadTest, MapEndRefreshPublishesTheFigures) {
  putDemo("match.dem", 30s);
  postState({{"map", {{"name", "de_dust2"}, {"phase", "gameover"}}}});
  tasks.waitIdle();
  json p = lastPayload();
  EXPECT_FALSE(p.contains("demo_stats"));  // no demo of that map
  EXPECT_FALSE(p.contains("demo_kills"));

  postState({{"map", {{"name", "workshop/99/de_nuke"}, {"phase", "gameover"}}}});
  tasks.waitIdle();  // the refresh broadcasts what it found
  p = lastPayload();
  ASSERT_TRUE(p.contains("demo_stats")) << p.dump();
  EXPECT_EQ(p["demo_stats"][human], (json{{"blinded", 1}, {"utilDmg", 40}, {"assists", 0}}));
  EXPECT_EQ(p["demo_stats"]["0"]["assists"], 2);
  EXPECT_FALSE(p.contains("demo_kills"));  // no players shown
}

TEST_F(DemoPayloadTest, PlayersShownLoadTheLastDemoForTheNextPayload) {
  putDemo("match.dem", 30s);
  json state = {{"map", {{"name", "de_nuke"}, {"phase", "live"}}},
                {"allplayers", {{"76561198000000001", {{"name", "x"}}}}}};
  postState(state);
  tasks.waitIdle();
  EXPECT_TRUE(log->contains("Historique démo chargé : de_nuke (2 manches, match.dem)"));
  postState(state);  // the load itself does not broadcast
  json p = lastPayload();
  ASSERT_TRUE(p.contains("demo_kills")) << p.dump();
  EXPECT_EQ(p["demo_kills"], json::parse(R"({"0|0":{"w":"ak47","a":"0","f":true},
                                             "1|0":{"w":"knife","a":"0"}})"));
  EXPECT_TRUE(p.contains("demo_stats"));
}
