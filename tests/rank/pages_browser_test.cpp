// The Faceit and Valorant cards as OBS shows them: headless Chromium on the
// pages served by the real web layer, fed through the cards from loopback
// stand-ins of the companion service and Faceit's web API. Screenshots at the
// browser-source sizes go to rank_screenshots/ beside the test.
#include <gtest/gtest.h>

#include <atomic>

#include "companion/botremote.h"
#include "control/cdp.h"
#include "rank/faceit.h"
#include "rank/valorant.h"
#include "twitch/oauth_standins.h"
#include "web/flags.h"

namespace brivo::rank {
namespace {

using nlohmann::json;
using test::Browser;
using test::StandIn;

const companion::Credentials kCreds{
    "0123456789abcdef0123456789abcdef",
    "k000000000000000000000000000000000000000000000000000000000000000"};

std::filesystem::path shots() { return std::filesystem::current_path() / "rank_screenshots"; }

// Text with the French digit-group spaces removed.
std::string digits(std::string s) {
  for (const char* sp : {"\u202f", "\u00a0", " "})
    for (size_t p; (p = s.find(sp)) != std::string::npos;) s.erase(p, std::string(sp).size());
  return s;
}

class Pages : public ::testing::Test {
 protected:
  Pages() {
    svc_.on("/api/faceit", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.status = faceitStatus_;
      res.set_content(faceit_.dump(), "application/json");
    });
    svc_.on("/api/valorant", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.set_content(valorant_.dump(), "application/json");
    });
    web_.reply("/users/v1/nicknames/s1mple", 200, R"({"payload":{"id":"p-1"}})");
    web_.reply("/stats/v1/stats/time/users/p-1/games/cs2", 200,
               R"([{"elo":"2100","i6":"20"},{"elo":"2080","i6":"x"},{"elo":"2095","i6":"25"}])");
    web_.reply("/tier.png", 200, "not an image", "image/png");
    faceitCard_.registerRoutes(routes_);
    valorantCard_.registerRoutes(routes_);
    web::registerFlagRoutes(routes_);
  }
  ~Pages() override {
    server_.reset();
    tasks_.stop();
  }
  void answerFaceit(json j, int status = 200) {
    std::lock_guard lk(mu_);
    faceit_ = std::move(j);
    faceitStatus_ = status;
  }
  void answerValorant(json j) {
    std::lock_guard lk(mu_);
    valorant_ = std::move(j);
  }
  std::string base() { return server_->base(); }
  void viewport(Browser& b, int w, int h) {
    b.call("Emulation.setDeviceMetricsOverride",
           {{"width", w}, {"height", h}, {"deviceScaleFactor", 1}, {"mobile", false}});
  }
  std::string text(Browser& b, const std::string& id) {
    return b.eval("document.getElementById('" + id + "').textContent").get<std::string>();
  }
  bool visible(Browser& b, const std::string& id) {
    return b
        .eval("(() => { const e = document.getElementById('" + id +
              "'); return !!e && getComputedStyle(e).display !== 'none' && !!e.offsetParent; })()")
        .get<bool>();
  }

  test::TempDir dir_;
  http::Client http_;
  ConfigStore store_;
  SystemClock clock_;
  MemoryLogger log_;
  StandIn svc_;
  StandIn web_;
  std::mutex mu_;
  json faceit_ = json::object();
  int faceitStatus_ = 200;
  json valorant_ = json::object();
  companion::BotRemote remote_{
      companion::BotRemoteDeps{http_, store_, clock_, log_, kCreds, svc_.base()}};
  TaskGroup tasks_;
  FaceitCard faceitCard_{CardDeps{dir_.path(), remote_, http_, clock_, log_, tasks_}, web_.base()};
  ValorantCard valorantCard_{CardDeps{dir_.path(), remote_, http_, clock_, log_, tasks_}};
  web::Routes routes_;
  std::unique_ptr<test::RouteServer> server_ = std::make_unique<test::RouteServer>(routes_);
};

TEST_F(Pages, FaceitCardWithFlagsRanksFormAndSessionDelta) {
  answerFaceit({{"found", true},
                {"nickname", "s1mple"},
                {"country", "FR"},
                {"level", 10},
                {"elo", 2000},
                {"region", "EU"},
                {"rankRegion", 1234},
                {"rankCountry", 56},
                {"kd", "1.25"},
                {"hs", 48},
                {"winrate", 55},
                {"recent", {1, 0, 1, 1, 0}}});
  FaceitConfig c;
  c.enabled = true;
  c.nickname = "s1mple";
  c.bgOpacity = 85;
  ASSERT_TRUE(faceitCard_.setConfig(c));

  Browser b;
  viewport(b, 470, 100);
  b.navigate(base() + "/faceit");
  // The first poll of a fresh page fetches the data.
  ASSERT_TRUE(b.waitFor("!document.getElementById('card').hidden")) << text(b, "card");
  ASSERT_TRUE(b.waitFor("document.getElementById('flag').naturalWidth > 0"));
  EXPECT_EQ(b.eval("document.getElementById('flag').getAttribute('src')"), "/flags/fr.svg");
  EXPECT_EQ(text(b, "nick"), "s1mple");
  EXPECT_EQ(digits(text(b, "elo")), "2000");
  EXPECT_NE(text(b, "elo").find("\u202f"), std::string::npos);  // French grouping
  EXPECT_FALSE(visible(b, "delta"));
  // Level 10: no badge, a red stripe.
  EXPECT_FALSE(visible(b, "badge"));
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('stripe')).backgroundColor"),
            "rgb(254, 31, 0)");
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('card')).backgroundColor"),
            "rgba(16, 18, 24, 0.85)");
  // Ranking: the EU flag for the region, the country's flag, both loaded.
  ASSERT_TRUE(
      b.waitFor("[...document.querySelectorAll('#third img')].length === 2 && "
                "[...document.querySelectorAll('#third img')].every(i => i.naturalWidth > 0)"));
  EXPECT_EQ(b.eval("[...document.querySelectorAll('#third img')].map(i => i.getAttribute('src'))"
                   ".join(' ')"),
            "/flags/eu.svg /flags/fr.svg");
  EXPECT_EQ(digits(text(b, "third")), "#1234#56");
  // Form: the Elo changes of the web API's history, oldest first.
  EXPECT_EQ(b.eval("[...document.querySelectorAll('#form span')].map(s => s.className + ':' + "
                   "s.textContent).join(' ')"),
            "down:15 up:20");
  EXPECT_EQ(text(b, "stats"), "K/D1.25HS %48Win %55Kills23");
  b.screenshot(shots() / "faceit_level10.png", true);

  // Elo won since the stream began, after a forced refresh.
  answerFaceit({{"found", true},
                {"country", "fr"},
                {"level", 10},
                {"elo", 2050},
                {"region", "EU"},
                {"rankRegion", 1200},
                {"kd", "1.3"}});
  ASSERT_EQ(server_->client().Post("/faceit/refresh", "", "application/json")->status, 204);
  ASSERT_TRUE(b.waitFor("!document.getElementById('delta').hidden", std::chrono::seconds(10)));
  EXPECT_EQ(text(b, "delta"), "▲ 50");
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('delta')).color"), "rgb(52, 208, 88)");
  b.screenshot(shots() / "faceit_delta.png", true);
  EXPECT_EQ(b.errors(), std::vector<std::string>{});
}

TEST_F(Pages, FaceitTextsStayTextProgressBarAndInGameMode) {
  answerFaceit({{"found", true},
                {"country", "de"},
                {"level", 7},
                {"elo", 1400},
                {"region", "<i>NA</i>"},
                {"rankRegion", 10000000},
                {"kd", "<b>0.9</b>"},
                {"hs", 40},
                {"winrate", 48},
                {"recent", {1, 0, 0}}});
  FaceitConfig c;
  c.enabled = true;
  c.nickname = "<img src=x onerror=\"document.title='pwned'\"><b>gras</b>";
  c.sizePct = 150;
  ASSERT_TRUE(faceitCard_.setConfig(c));
  faceitCard_.sync(true);
  // Switched off afterwards: the data stays for the in-game view.
  c.enabled = false;
  ASSERT_TRUE(faceitCard_.setConfig(c));

  Browser b;
  viewport(b, 470, 100);
  // Disabled: nothing on stream...
  b.navigate(base() + "/faceit");
  ASSERT_TRUE(b.waitFor("document.body.style.zoom === '1.5'"));
  EXPECT_TRUE(b.eval("document.getElementById('card').hidden").get<bool>());
  // ...but the in-game view shows the card, opaque and unzoomed.
  b.navigate(base() + "/faceit?ingame");
  ASSERT_TRUE(b.waitFor("!document.getElementById('card').hidden"));
  EXPECT_EQ(b.eval("document.body.style.zoom"), "");
  EXPECT_EQ(b.eval("getComputedStyle(document.body).backgroundColor"), "rgb(14, 16, 20)");
  EXPECT_EQ(text(b, "nick"), c.nickname);
  EXPECT_EQ(b.eval("document.querySelectorAll('#card b:not(#stats b), #card i, #nick img').length"),
            0);
  EXPECT_NE(b.eval("document.title"), "pwned");
  EXPECT_EQ(b.eval("[...document.querySelectorAll('#stats b')].map(x => x.textContent).join('|')"),
            "<b>0.9</b>|40|48");
  // A ranking of 10,000,000 is none: the level's progress bar instead.
  EXPECT_EQ(text(b, "third"), "131 Elo avant le niveau 8");
  EXPECT_EQ(b.eval("document.getElementById('barFill').style.width"), "27%");
  EXPECT_TRUE(visible(b, "badge"));
  EXPECT_EQ(text(b, "badge"), "7");
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('badge')).color"), "rgb(255, 200, 0)");
  // Without an Elo history, the last results as W and L.
  EXPECT_EQ(b.eval("[...document.querySelectorAll('#form span')].map(s => s.textContent).join('')"),
            "WLL");
  b.screenshot(shots() / "faceit_ingame.png");

  // A region other than EU is a text chip, markup shown as written; the
  // service's refusal shows as the card's error.
  c.enabled = true;
  ASSERT_TRUE(faceitCard_.setConfig(c));
  answerFaceit({{"found", true},
                {"country", "de"},
                {"level", 7},
                {"elo", 1400},
                {"region", "<i>NA</i>"},
                {"rankRegion", 42}});
  faceitCard_.sync(true);
  ASSERT_TRUE(
      b.waitFor("document.querySelector('#third .chip') !== null", std::chrono::seconds(10)));
  EXPECT_EQ(b.eval("document.querySelector('#third .chip').textContent"), "<i>NA</i>");
  answerFaceit({{"error", "x"}}, 503);
  faceitCard_.sync(true);
  ASSERT_TRUE(b.waitFor("document.getElementById('error').textContent === 'HTTP 503'",
                        std::chrono::seconds(10)));
  EXPECT_EQ(b.errors(), std::vector<std::string>{});
}

// At the recommended 470 x 100 with everything shown (badge, form, stats),
// the progress line is read whole: nothing of it runs past the card.
TEST_F(Pages, FaceitProgressLineFitsTheRecommendedSize) {
  answerFaceit({{"found", true},
                {"country", "fr"},
                {"level", 5},
                {"elo", 1125},
                {"region", "EU"},
                {"rankRegion", 0},
                {"kd", "1.25"},
                {"hs", 48},
                {"winrate", 55},
                {"avgKills", 23},
                {"recent", {1, 0, 1, 1, 0}}});
  // Six matches in the history: the form shows five Elo changes.
  web_.reply("/stats/v1/stats/time/users/p-1/games/cs2", 200,
             R"([{"elo":"1125"},{"elo":"1101"},{"elo":"1127"},{"elo":"1102"},)"
             R"({"elo":"1076"},{"elo":"1100"}])");
  FaceitConfig c;
  c.enabled = true;
  c.nickname = "s1mple";
  ASSERT_TRUE(faceitCard_.setConfig(c));
  faceitCard_.sync(true);

  Browser b;
  viewport(b, 470, 100);
  b.navigate(base() + "/faceit");
  ASSERT_TRUE(
      b.waitFor("!document.getElementById('card').hidden && "
                "document.querySelectorAll('#form span').length > 0"));
  EXPECT_EQ(text(b, "third"), "76 Elo avant le niveau 6");
  json m = b.eval(R"JS((() => {
    const third = document.getElementById('third');
    const card = document.getElementById('card').getBoundingClientRect();
    const words = third.lastElementChild.getBoundingClientRect();
    const side = document.getElementById('side').getBoundingClientRect();
    const span = third.lastElementChild;
    return { overflow: Math.max(third.scrollWidth - third.clientWidth,
                                span.scrollWidth - span.clientWidth), wordsRight: words.right,
             thirdRight: third.getBoundingClientRect().right, sideLeft: side.left,
             cardRight: card.right, cardBottom: card.bottom,
             font: parseFloat(getComputedStyle(third.lastElementChild).fontSize) };
  })())JS");
  SCOPED_TRACE(m.dump());
  EXPECT_LE(m["overflow"].get<double>(), 0);
  EXPECT_LE(m["wordsRight"].get<double>(), m["thirdRight"].get<double>() + 0.5);
  EXPECT_LE(m["wordsRight"].get<double>(), m["sideLeft"].get<double>());
  EXPECT_LE(m["cardRight"].get<double>(), 470);
  EXPECT_LE(m["cardBottom"].get<double>(), 100);
  EXPECT_GE(m["font"].get<double>(), 9);  // still readable
  b.screenshot(shots() / "faceit_progress_470x100.png", true);
  EXPECT_EQ(b.errors(), std::vector<std::string>{});
}

TEST_F(Pages, ValorantCard) {
  answerValorant({{"found", true},
                  {"name", "ignored"},
                  {"tier", "Gold 2"},
                  {"rr", 45},
                  {"rrChange", -18},
                  {"elo", 1245},
                  {"peakTier", "Platinum 1"},
                  {"tierImg", web_.base() + "/tier.png"}});
  ValorantConfig c;
  c.enabled = true;
  c.name = "<script>document.title='pwned'</script>Jett";
  c.tag = "#EUW";
  c.region = "eu";
  ASSERT_TRUE(valorantCard_.setConfig(c));

  Browser b;
  viewport(b, 380, 110);
  b.navigate(base() + "/valorant");
  ASSERT_TRUE(b.waitFor("!document.getElementById('card').hidden"));
  EXPECT_EQ(text(b, "name"), c.name);
  EXPECT_EQ(b.eval("document.querySelectorAll('#card script').length"), 0);
  EXPECT_EQ(text(b, "tag"), "#EUW");
  EXPECT_EQ(text(b, "tier"), "Gold 2");
  EXPECT_EQ(text(b, "rr"), "45");
  EXPECT_EQ(text(b, "rrCaption"), "RR");
  EXPECT_EQ(text(b, "change"), "▼ 18");
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('change')).color"),
            "rgb(255, 77, 77)");
  EXPECT_EQ(text(b, "peak"), "Peak : Platinum 1");
  // A plain-http tier image is never loaded.
  EXPECT_FALSE(visible(b, "tierImg"));
  EXPECT_EQ(web_.count("/tier.png"), 0);
  b.screenshot(shots() / "valorant.png", true);

  answerValorant({{"found", true}, {"tier", ""}, {"rr", 0}, {"rrChange", 12}});
  c.showChange = false;
  c.showPeak = false;
  ASSERT_TRUE(valorantCard_.setConfig(c));
  valorantCard_.sync(true);
  ASSERT_TRUE(b.waitFor("document.getElementById('tier').textContent === 'Unrated'",
                        std::chrono::seconds(10)));
  EXPECT_FALSE(visible(b, "change"));
  EXPECT_FALSE(visible(b, "peak"));
  EXPECT_NE(b.eval("document.title"), "pwned");

  // Not found: the card leaves the stream.
  answerValorant({{"found", false}});
  valorantCard_.sync(true);
  ASSERT_TRUE(b.waitFor("document.getElementById('card').hidden", std::chrono::seconds(10)));
  EXPECT_EQ(b.errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brivo::rank
