// Both rank cards against loopback stand-ins for the companion service and
// Faceit's web API, through the real web layer: session Elo, refresh rules,
// stale refreshes, failures, settings routes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "companion/botremote.h"
#include "rank/faceit.h"
#include "rank/valorant.h"
#include "twitch/oauth_standins.h"

namespace brivo::rank {
namespace {

using nlohmann::json;
using test::StandIn;

const companion::Credentials kCreds{
    "0123456789abcdef0123456789abcdef",
    "k000000000000000000000000000000000000000000000000000000000000000"};

TEST(FaceitWebBase, EnvironmentOverride) {
  ::unsetenv("BRIVO_FACEIT_WEB");
  EXPECT_EQ(faceitWebBase(), kDefaultFaceitWebBase);
  ::setenv("BRIVO_FACEIT_WEB", "", 1);
  EXPECT_EQ(faceitWebBase(), kDefaultFaceitWebBase);
  ::setenv("BRIVO_FACEIT_WEB", "http://127.0.0.1:9/api", 1);
  EXPECT_EQ(faceitWebBase(), "http://127.0.0.1:9/api");
  ::unsetenv("BRIVO_FACEIT_WEB");
}

class Cards : public ::testing::Test {
 protected:
  Cards() {
    svc_.on("/api/faceit", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      res.set_content(json{{"found", true},
                           {"nickname", body["nickname"]},
                           {"country", "FR"},
                           {"level", 10},
                           {"elo", elo_.load()},
                           {"region", "EU"},
                           {"rankRegion", 1234},
                           {"rankCountry", 56},
                           {"kd", "1.25"},
                           {"hs", 48},
                           {"winrate", 55},
                           {"recent", {1, 0, 1, 1, 0}}}
                          .dump(),
                      "application/json");
    });
    svc_.on("/api/valorant", [](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      res.set_content(json{{"found", true},
                           {"name", body["name"]},
                           {"tag", body["tag"]},
                           {"tier", "Gold 2 " + body["region"].get<std::string>()},
                           {"rr", 45},
                           {"rrChange", -18},
                           {"elo", 1245},
                           {"peakTier", "Platinum 1"},
                           {"tierImg", "https://media.example/gold2.png"}}
                          .dump(),
                      "application/json");
    });
    web_.reply("/users/v1/nicknames/s1mple", 200, R"({"payload":{"id":"p-1"}})");
    web_.reply("/stats/v1/stats/time/users/p-1/games/cs2", 200,
               R"([{"elo":"2100","i6":"20"},{"elo":"2080","i6":"x"},{"elo":"2095","i6":"25"}])");
  }
  ~Cards() override {
    server_.reset();
    tasks_.stop();
  }

  CardDeps deps(companion::BotRemote& remote) {
    return {dir_.path(), remote, http_, clock_, log_, tasks_};
  }
  void serve() {
    faceit_.registerRoutes(routes_);
    valorant_.registerRoutes(routes_);
    server_ = std::make_unique<test::RouteServer>(routes_);
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return server_->client().Post(path, body, "application/json");
  }
  FaceitConfig faceitOn(const std::string& nick) {
    FaceitConfig c;
    c.enabled = true;
    c.nickname = nick;
    return c;
  }
  ValorantConfig valorantOn(const std::string& name, const std::string& tag,
                            const std::string& region) {
    ValorantConfig c;
    c.enabled = true;
    c.name = name;
    c.tag = tag;
    c.region = region;
    return c;
  }

  test::TempDir dir_;
  http::Client http_;
  ConfigStore store_;
  FakeClock clock_;
  MemoryLogger log_;
  StandIn svc_;
  StandIn web_;
  std::atomic<int> elo_{2000};
  companion::BotRemote remote_{
      companion::BotRemoteDeps{http_, store_, clock_, log_, kCreds, svc_.base()}};
  TaskGroup tasks_;
  FaceitCard faceit_{deps(remote_), web_.base()};
  ValorantCard valorant_{deps(remote_)};
  web::Routes routes_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(Cards, FaceitDataHistoryAndRequests) {
  ASSERT_TRUE(faceit_.setConfig(faceitOn("s1mple")));
  faceit_.sync(true);
  json s = faceit_.state();
  EXPECT_EQ(s["found"], true);
  EXPECT_EQ(s["nickname"], "s1mple");
  EXPECT_EQ(s["country"], "fr");
  EXPECT_EQ(s["elo"], 2000);
  EXPECT_EQ(s["level"], 10);
  EXPECT_EQ(s["region"], "EU");
  EXPECT_EQ(s["rankRegion"], 1234);
  EXPECT_EQ(s["kd"], "1.25");
  EXPECT_EQ(s["recent"], json({1, 0, 1, 1, 0}));
  EXPECT_EQ(s["recentElo"], json({-15, 20}));
  EXPECT_EQ(s["avgKills"], 23);
  EXPECT_EQ(s["sessionDelta"], 0);
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["ver"], kVersion);

  auto asked = svc_.last("/api/faceit").json();
  EXPECT_EQ(asked["nickname"], "s1mple");
  EXPECT_EQ(asked["force"], true);
  EXPECT_EQ(asked["accountId"], kCreds.accountId);
  auto user = web_.last("/users/v1/nicknames/s1mple");
  EXPECT_EQ(user.method, "GET");
  EXPECT_EQ(user.header("Referer"), "https://www.faceit.com/");
  EXPECT_EQ(user.header("Accept"), "application/json");
  EXPECT_NE(user.header("User-Agent").find("Chrome/126.0"), std::string::npos);
  EXPECT_EQ(web_.last("/stats/v1/stats/time/users/p-1/games/cs2").query, "size=6");

  // The web API failing only empties the history.
  web_.reply("/stats/v1/stats/time/users/p-1/games/cs2", 500, "non");
  faceit_.sync(true);
  s = faceit_.state();
  EXPECT_EQ(s["found"], true);
  EXPECT_EQ(s["recentElo"], json::array());
  EXPECT_EQ(s["avgKills"], 0);
  // An answer past the size limit counts as a failure too.
  web_.reply("/stats/v1/stats/time/users/p-1/games/cs2", 200,
             "[" + std::string(kFaceitWebMaxBody, ' ') + "]");
  faceit_.sync(true);
  EXPECT_EQ(faceit_.state()["recentElo"], json::array());
}

TEST_F(Cards, FaceitSessionEloKeptWhileTheNicknameStays) {
  ASSERT_TRUE(faceit_.setConfig(faceitOn("s1mple")));
  faceit_.sync(true);
  elo_ = 2050;
  faceit_.sync(true);
  EXPECT_EQ(faceit_.state()["sessionDelta"], 50);

  // Saved again with the same nickname (spaces around it, other sizes).
  FaceitConfig same = faceitOn("  s1mple ");
  same.sizePct = 120;
  ASSERT_TRUE(faceit_.setConfig(same));
  tasks_.waitIdle();
  elo_ = 2060;
  faceit_.sync(true);
  EXPECT_EQ(faceit_.state()["sessionDelta"], 60);
  EXPECT_EQ(faceit_.state()["sizePct"], 120);

  // A new nickname clears the card and starts a new session.
  ASSERT_TRUE(faceit_.setConfig(faceitOn("zywoo")));
  tasks_.waitIdle();
  json s = faceit_.state();
  EXPECT_EQ(s["found"], false);
  EXPECT_EQ(s["elo"], 0);
  EXPECT_EQ(s["sessionDelta"], 0);
  faceit_.sync(true);
  EXPECT_EQ(faceit_.state()["elo"], 2060);
  EXPECT_EQ(faceit_.state()["sessionDelta"], 0);
  EXPECT_EQ(faceit_.state()["recentElo"], json::array());  // no web API id for zywoo
}

TEST_F(Cards, RefreshesFollowThePagePolls) {
  serve();
  ASSERT_TRUE(faceit_.setConfig(faceitOn("s1mple")));
  tasks_.waitIdle();
  faceit_.sync(false);
  EXPECT_EQ(svc_.count("/api/faceit"), 0);  // no page has ever polled

  // A fresh page gets its data at once, through the poll.
  auto cli = server_->client();
  auto r = cli.Get("/faceit/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  ASSERT_TRUE(svc_.waitFor("/api/faceit", 1));
  tasks_.waitIdle();
  EXPECT_EQ(svc_.last("/api/faceit").json()["force"], false);
  ASSERT_TRUE(test::eventually(
      [&] { return cli.Get("/faceit/state")->body.find("\"found\":true") != std::string::npos; },
      std::chrono::seconds(10)));
  tasks_.waitIdle();
  EXPECT_EQ(svc_.count("/api/faceit"), 1);  // fetched: polls start no more refreshes

  // The minute loop while the page polls.
  clock_.advance(std::chrono::seconds(60));
  faceit_.sync(false);
  EXPECT_EQ(svc_.count("/api/faceit"), 2);

  // The page stops polling: after 90 s the loop calls nothing.
  clock_.advance(std::chrono::seconds(91));
  faceit_.sync(false);
  faceit_.sync(false);
  EXPECT_EQ(svc_.count("/api/faceit"), 2);
  // ...while the refresh route still forces one.
  EXPECT_EQ(cli.Get("/faceit/refresh")->status, 405);
  auto forced = cli.Post("/faceit/refresh", "", "application/json");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, 204);
  EXPECT_EQ(svc_.count("/api/faceit"), 3);
  EXPECT_EQ(svc_.last("/api/faceit").json()["force"], true);
}

TEST_F(Cards, UnknownPlayerKeepsPollsRefreshingEveryTenSeconds) {
  serve();
  svc_.reply("/api/valorant", 200, R"({"found":false})");
  ASSERT_TRUE(valorant_.setConfig(valorantOn("nobody", "0000", "eu")));
  tasks_.waitIdle();
  auto cli = server_->client();
  auto poll = [&] {
    ASSERT_EQ(cli.Get("/valorant/state")->status, 200);
    tasks_.waitIdle();
  };
  poll();
  EXPECT_EQ(svc_.count("/api/valorant"), 1);
  clock_.advance(std::chrono::seconds(4));
  poll();
  clock_.advance(std::chrono::seconds(4));
  poll();
  EXPECT_EQ(svc_.count("/api/valorant"), 1);
  clock_.advance(std::chrono::seconds(4));
  poll();
  EXPECT_EQ(svc_.count("/api/valorant"), 2);
  EXPECT_EQ(valorant_.state()["found"], false);
  // A disabled card never calls.
  ValorantConfig off = valorantOn("nobody", "0000", "eu");
  off.enabled = false;
  ASSERT_TRUE(valorant_.setConfig(off));
  clock_.advance(std::chrono::seconds(30));
  poll();
  valorant_.sync(true);
  EXPECT_EQ(svc_.count("/api/valorant"), 2);
}

// A refresh that answers after the player was changed must not put the
// previous player on the card.
TEST_F(Cards, StaleRefreshIsDropped) {
  ASSERT_TRUE(faceit_.setConfig(faceitOn("s1mple")));
  ASSERT_TRUE(valorant_.setConfig(valorantOn("Player", "abc", "eu")));
  tasks_.waitIdle();  // not watched: nothing was asked
  svc_.stall("/api/faceit");
  svc_.stall("/api/valorant");
  std::thread a([&] { faceit_.sync(true); });
  std::thread b([&] { valorant_.sync(true); });
  ASSERT_TRUE(svc_.waitFor("/api/faceit", 1));
  ASSERT_TRUE(svc_.waitFor("/api/valorant", 1));
  ASSERT_TRUE(faceit_.setConfig(faceitOn("zywoo")));
  ASSERT_TRUE(valorant_.setConfig(valorantOn("Player", "abc", "na")));  // region only
  svc_.release();
  a.join();
  b.join();
  tasks_.waitIdle();
  EXPECT_EQ(svc_.count("/api/faceit"), 1);
  EXPECT_EQ(svc_.count("/api/valorant"), 1);
  json f = faceit_.state();
  EXPECT_EQ(f["nickname"], "zywoo");
  EXPECT_EQ(f["found"], false);
  EXPECT_EQ(f["elo"], 0);
  json v = valorant_.state();
  EXPECT_EQ(v["region"], "na");
  EXPECT_EQ(v["found"], false);
  EXPECT_EQ(v["tier"], "");

  // The next refresh is for the new player.
  faceit_.sync(true);
  valorant_.sync(true);
  EXPECT_EQ(svc_.last("/api/faceit").json()["nickname"], "zywoo");
  EXPECT_EQ(faceit_.state()["found"], true);
  EXPECT_EQ(valorant_.state()["tier"], "Gold 2 na");
}

TEST_F(Cards, FaceitFailuresShowOnTheCardAndLogOncePerText) {
  ASSERT_TRUE(faceit_.setConfig(faceitOn("s1mple")));
  faceit_.sync(true);
  ASSERT_EQ(faceit_.state()["elo"], 2000);

  std::string longBody = "maintenance <b>en cours</b> " + std::string(400, 'x');
  svc_.reply("/api/faceit", 503, longBody, "text/plain");
  faceit_.sync(true);
  faceit_.sync(true);
  json s = faceit_.state();
  EXPECT_EQ(s["error"], "HTTP 503");
  EXPECT_EQ(s["elo"], 2000);  // the rest is kept
  EXPECT_EQ(log_.count("FaceIt : réponse serveur 503 : maintenance <b>en cours</b> "), 1u);
  for (const auto& l : log_.lines()) EXPECT_LT(l.msg.size(), 300u) << l.msg;

  // Unreachable service.
  int closed = test::freePort();
  companion::BotRemote away(companion::BotRemoteDeps{http_, store_, clock_, log_, kCreds,
                                                     "http://127.0.0.1:" + std::to_string(closed)});
  FaceitCard card(deps(away), web_.base());
  ASSERT_TRUE(card.setConfig(faceitOn("s1mple")));
  card.sync(true);
  card.sync(true);
  EXPECT_EQ(card.state()["error"], "serveur injoignable");
  EXPECT_EQ(log_.count("FaceIt : serveur injoignable : "), 1u);

  // An answer that does not decode changes nothing.
  svc_.reply("/api/faceit", 200, R"({"found":true,"elo":"beaucoup"})");
  faceit_.sync(true);
  EXPECT_EQ(faceit_.state()["error"], "HTTP 503");

  // Without the account credentials the service is not called.
  companion::BotRemote anonymous(
      companion::BotRemoteDeps{http_, store_, clock_, log_, {}, svc_.base()});
  FaceitCard nocreds(deps(anonymous), web_.base());
  ASSERT_TRUE(nocreds.setConfig(faceitOn("s1mple")));
  int before = svc_.count("/api/faceit");
  nocreds.sync(true);
  tasks_.waitIdle();
  EXPECT_EQ(svc_.count("/api/faceit"), before);
}

TEST_F(Cards, ValorantStateAndFailures) {
  ASSERT_TRUE(valorant_.setConfig(valorantOn(" Player ", "#abc", " EU ")));
  valorant_.sync(true);
  auto asked = svc_.last("/api/valorant").json();
  EXPECT_EQ(asked["name"], "Player");
  EXPECT_EQ(asked["tag"], "abc");
  EXPECT_EQ(asked["region"], "eu");
  EXPECT_EQ(asked["force"], true);
  json s = valorant_.state();
  EXPECT_EQ(s["found"], true);
  EXPECT_EQ(s["tier"], "Gold 2 eu");
  EXPECT_EQ(s["rr"], 45);
  EXPECT_EQ(s["rrChange"], -18);
  EXPECT_EQ(s["peakTier"], "Platinum 1");
  EXPECT_EQ(s["tierImg"], "https://media.example/gold2.png");
  EXPECT_EQ(s["ver"], kVersion);

  // Only https images reach the page.
  svc_.reply("/api/valorant", 200,
             R"({"found":true,"tier":"Iron 1","tierImg":"http://media.example/i.png"})");
  valorant_.sync(true);
  EXPECT_EQ(valorant_.state()["tierImg"], "");

  // A refusal shows the service's words, cut short; nothing is logged.
  size_t lines = log_.lines().size();
  svc_.reply("/api/valorant", 429, "  trop de requêtes " + std::string(500, 'z') + "  ",
             "text/plain");
  valorant_.sync(true);
  s = valorant_.state();
  std::string err = s["error"];
  EXPECT_EQ(err.rfind("HTTP trop de requêtes zzz", 0), 0u) << err;
  EXPECT_LE(err.size(), 5 + kMaxErrorText + 3);
  EXPECT_EQ(s["tier"], "Iron 1");
  EXPECT_EQ(log_.lines().size(), lines);
}

TEST_F(Cards, SettingsRoutes) {
  serve();
  auto cli = server_->client();
  EXPECT_EQ(post("/faceit/config", "{nope")->status, 400);
  EXPECT_EQ(post("/faceit/config", "{nope")->body, "JSON invalide\n");
  for (const char* body : {R"({"sizePct":"big"})", R"({"sizePct":1e308})",
                           R"({"bgOpacity":-1e308})", R"({"sizePct":9223372036854775808})"})
    EXPECT_EQ(post("/faceit/config", body)->status, 400) << body;
  EXPECT_EQ(cli.Put("/faceit/config", "{}", "application/json")->status, 405);

  auto r = post("/faceit/config",
                R"({"enabled":false,"nickname":" s1mple ","sizePct":40,"showBadge":true,)"
                R"("showRank":false,"showStats":true,"showForm":true,"bgOpacity":150})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  auto got = json::parse(cli.Get("/faceit/config")->body);
  EXPECT_EQ(got, json({{"enabled", false},
                       {"nickname", "s1mple"},
                       {"sizePct", 100},
                       {"showBadge", true},
                       {"showRank", false},
                       {"showStats", true},
                       {"showForm", true},
                       {"bgOpacity", 100}}));
  std::string file = test::readText(dir_ / "faceit.json");
  EXPECT_EQ(file.substr(0, 24), "{\n  \"enabled\": false,\n  ");
  EXPECT_EQ(json::parse(file), got);

  r = post("/valorant/config",
           R"({"enabled":true,"name":"P","tag":"##x","region":"OCE","sizePct":80,)"
           R"("showPeak":false,"showChange":true,"bgOpacity":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  tasks_.waitIdle();
  auto v = json::parse(cli.Get("/valorant/config")->body);
  EXPECT_EQ(v["tag"], "#x");
  EXPECT_EQ(v["region"], "eu");
  EXPECT_EQ(v["sizePct"], 80);
  EXPECT_EQ(v["bgOpacity"], 100);
  EXPECT_EQ(v["showPeak"], false);

  // Reloaded from the files by fresh cards.
  FaceitCard f2(deps(remote_), web_.base());
  f2.load();
  EXPECT_EQ(json(toJson(f2.config())), got);
  ValorantCard v2(deps(remote_));
  v2.load();
  EXPECT_EQ(json(toJson(v2.config())), v);

  // A write that fails answers 500 and changes nothing.
  std::filesystem::remove(dir_ / "faceit.json");
  std::filesystem::create_directory(dir_ / "faceit.json");
  r = post("/faceit/config", R"({"enabled":true,"nickname":"other"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("écriture de faceit.json impossible : "), std::string::npos) << r->body;
  EXPECT_EQ(json::parse(cli.Get("/faceit/config")->body)["nickname"], "s1mple");
  // No leftover temporary file beside it.
  for (auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace brivo::rank
