// The subscriber goal: its settings through the routes (corrections, the
// two switches kept when a body leaves them out, a failed write), the file
// at load, and the count as the program keeps it: the bot feature started
// with Helix and the companion service as loopback stand-ins and the TLS
// chat stand-in sending Twitch's own lines for subs, gifts and resubs.
#include "bot/subgoal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "bot/feature.h"
#include "common/files.h"
#include "common/status_values.h"
#include "common/strings.h"
#include "companion/botremote.h"
#include "control/cdp.h"
#include "platform/secrets_file.h"
#include "program_fixture.h"
#include "twitch/chat_hub.h"
#include "twitch/chat_standin.h"
#include "twitch/oauth.h"
#include "twitch/oauth_standins.h"

namespace brivo::bot {
namespace {

using nlohmann::json;
using testing::BotInTheProgram;

// --- settings ----------------------------------------------------------------

class SubgoalSettings : public ::testing::Test {
 protected:
  // goal_ is built from deps(), which reads dir_.path(), so dir_ has to be constructed first.
  // server_ takes routes_ while it is still empty; the body registers the routes before a test
  // sends its first request.
  SubgoalSettings() : goal_(deps()), server_(routes_) {
    goal_.load();
    registerSubgoalRoutes(routes_, goal_, dir_.path());
  }
  SubGoalDeps deps() {
    SubGoalDeps d;
    d.dataDir = dir_.path();
    // Only a counter, so the tests can tell how often a save asked for chat. The account, token
    // and reading hooks stay unset here, as these tests are about settings alone.
    d.ensureChat = [this] { ++chatChecks_; };
    return d;
  }
  // Joins status and body with a space, so a success with an empty body compares equal to "204 ",
  // trailing space included.
  std::string post(const std::string& body) {
    auto r = server_.client().Post("/subgoal/config", body, "application/json");
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  // A failed request is recorded but does not stop the test, and yields a null json that the
  // caller's own comparison then rejects.
  json getConfig() {
    auto r = server_.client().Get("/subgoal/config");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json();
  }

  // Members are constructed in this order and destroyed in reverse: the server goes before the
  // routes and the goal it serves, and the directory goes last.
  test::TempDir dir_;
  int chatChecks_ = 0;
  SubGoal goal_;
  web::Routes routes_;
  test::RouteServer server_;
};

TEST_F(SubgoalSettings, DefaultsAndCorrections) {
  EXPECT_EQ(getConfig(), json::parse(R"({"enabled": false, "goal": 100, "label": "SUB GOAL",
      "color": "#9146FF", "textColor": "#FFFFFF", "font": "", "style": "bar", "sizePct": 100,
      "frame": true, "widthPx": 0, "heightPx": 0})"));

  struct Case {
    std::string body;
    const char* key;
    json stored;
  };
  // The cases run in sequence on one goal, and each body stands for the whole configuration rather
  // than a patch. An empty body therefore gives goal 1 and an empty label, not the defaults 100
  // and "SUB GOAL". Corrections differ by key: sizePct outside 50 to 150 returns to 100 (40 gives
  // 100, not 50), while widthPx is pulled to the nearest bound (30 gives 80, 9000 gives 4000) and
  // a negative one becomes 0.
  const std::vector<Case> cases = {
      {R"({"sizePct": 40})", "sizePct", 100},
      {R"({"sizePct": 200})", "sizePct", 100},
      {R"({"sizePct": 50})", "sizePct", 50},
      {R"({"sizePct": 150})", "sizePct", 150},
      {R"({"widthPx": 30})", "widthPx", 80},
      {R"({"widthPx": -5})", "widthPx", 0},
      {R"({"widthPx": 9000})", "widthPx", 4000},
      {R"({"widthPx": 480})", "widthPx", 480},
      {R"({"heightPx": 5})", "heightPx", 12},
      {R"({"heightPx": 601})", "heightPx", 600},
      {R"({"heightPx": -1})", "heightPx", 0},
      {R"({"goal": -3})", "goal", 1},
      {R"({})", "goal", 1},
      {R"({"goal": 250})", "goal", 250},
      {R"({"style": "ring"})", "style", "bar"},
      {R"({"style": "text"})", "style", "text"},
      {R"({"color": ""})", "color", "#9146FF"},
      {R"({"textColor": ""})", "textColor", "#FFFFFF"},
      {R"({})", "label", ""},
      {R"({"font": "Impact"})", "font", "Impact"},
  };
  // Each correction is checked in the route's answer and in the file, so the stored value cannot
  // differ from the one in use.
  for (const auto& c : cases) {
    ASSERT_EQ(post(c.body), "204 ") << c.body;
    EXPECT_EQ(getConfig()[c.key], c.stored) << c.body;
    auto file = json::parse(test::readText(dir_ / "subgoal.json"));
    EXPECT_EQ(file[c.key], c.stored) << c.body;
  }
  // One chat check per accepted save, including the saves that leave the goal switched off.
  EXPECT_EQ(chatChecks_, int(cases.size()));
  EXPECT_EQ(post("{"), "400 JSON invalide\n");
  // Wrong types and numbers too large for the field are refused, not corrected. 4294967396 is 2^32
  // + 100: cut to 32 bits it would become 100, a valid size, so the range has to be checked before
  // any narrowing.
  for (const char* body :
       {R"({"goal": "beaucoup"})", R"({"goal": 1e308})", R"({"widthPx": -1e308})",
        R"({"sizePct": 4294967396})", R"({"frame": 1})"})
    EXPECT_EQ(post(body), "400 JSON invalide\n") << body;
  auto r = server_.client().Put("/subgoal/config", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "méthode non supportée\n");
}

TEST_F(SubgoalSettings, SwitchesLeftOutKeepTheirValuesAndTheFileKeepsItsOrder) {
  ASSERT_EQ(post(R"({"enabled": true, "frame": false, "goal": 50, "label": "Objectif"})"), "204 ");
  // Both switches are absent here and hold the values of the previous save, unlike the other keys,
  // which have to be sent again to survive.
  ASSERT_EQ(post(R"({"goal": 60, "label": "Objectif"})"), "204 ");
  auto c = getConfig();
  EXPECT_EQ(c["enabled"], true);
  EXPECT_EQ(c["frame"], false);
  EXPECT_EQ(c["goal"], 60);
  ASSERT_EQ(post(R"({"enabled": false, "frame": true, "goal": 60})"), "204 ");
  c = getConfig();
  EXPECT_EQ(c["enabled"], false);
  EXPECT_EQ(c["frame"], true);

  // Two-space indentation, keys in the settings' order.
  const std::string file = test::readText(dir_ / "subgoal.json");
  // The last save carried no label, hence the empty one in the file.
  EXPECT_TRUE(startsWith(file, "{\n  \"enabled\": false,\n  \"goal\": 60,\n  \"label\": \"\",\n"))
      << file;
  EXPECT_LT(file.find("\"sizePct\""), file.find("\"frame\""));
  EXPECT_LT(file.find("\"frame\""), file.find("\"widthPx\""));
}

TEST_F(SubgoalSettings, AFailedWriteAnswers500AndChangesNothing) {
  std::filesystem::create_directory(dir_ / "subgoal.json");  // nothing can replace it
  const std::string answer = post(R"({"enabled": true, "goal": 7})");
  // Only the start is compared, since what follows the colon is the detail of the failed write.
  EXPECT_TRUE(startsWith(answer, "500 écriture de subgoal.json : ")) << answer;
  // Still the default 100 and not the posted 7: settings take effect only once the file is
  // written, and chat is not asked for either.
  EXPECT_EQ(getConfig()["goal"], 100);
  EXPECT_FALSE(goal_.enabled());
  EXPECT_EQ(chatChecks_, 0);
}

TEST(SubgoalFile, AbsentKeysKeepDefaultsAndNoCorrectionAtLoad) {
  struct Case {
    std::string file;
    SubgoalConfig want;
  };
  // Starts from the defaults and changes just the three keys the file holds, so the comparison
  // also proves that the absent keys keep their default values.
  SubgoalConfig partial;
  partial.goal = -4;  // as written by hand: kept until the next save
  partial.style = "ring";
  partial.frame = false;
  // Text that does not parse and valid JSON that is not an object both end in the defaults,
  // without load() throwing.
  const std::vector<Case> cases = {
      {R"({"goal": -4, "style": "ring", "frame": false})", partial},
      {"{ pas du json", SubgoalConfig{}},
      {"[1, 2]", SubgoalConfig{}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::writeText(dir / "subgoal.json", c.file);
    SubGoalDeps d;
    d.dataDir = dir.path();
    SubGoal goal(std::move(d));
    goal.load();
    EXPECT_EQ(goal.config(), c.want) << c.file;
  }
}

// --- the count ------------------------------------------------------------------

class SubgoalInTheProgram : public BotInTheProgram {};

TEST_F(SubgoalInTheProgram, HelixReadingsAndChatEventsMoveTheCount) {
  subs_.set(503, 0);
  auto r = server_->client().Post("/subgoal/config", R"({"enabled": true, "goal": 10})",
                                  "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 204);
  // Switching on reads at once (here a failure) and starts chat.
  ASSERT_TRUE(twitch::testing::eventually(
      [&] { return log_->contains("Sub goal : relevé Twitch impossible : Twitch API HTTP 503"); }));
  ASSERT_TRUE(twitch::testing::eventually([&] { return hub_->connected(); }));
  // A 503 is a failed reading but not an authorisation error, so authErr stays false while synced
  // is still false.
  auto s = state();
  EXPECT_EQ(s["synced"], false);
  EXPECT_EQ(s["authErr"], false);
  EXPECT_EQ(s["count"], 0);
  EXPECT_EQ(s["goal"], 10);
  EXPECT_EQ(s["ver"], "1.9.0");

  // Before any good reading chat moves nothing.
  sendThenMark({sub_, gift5_});
  // One sub and a gift of five would make 6, but there is no reading yet to add them to. The count
  // is read without polling, so this relies on sendThenMark returning after the lines are handled.
  EXPECT_EQ(state()["count"], 0);

  // Only the broadcaster subscribed: 0.
  subs_.set(200, 1);
  // sync() finishes its reading before it returns, so state() can be checked at once. The
  // broadcaster is taken off the total: 1 gives 0.
  feature_.subgoal()->sync();
  s = state();
  EXPECT_EQ(s["synced"], true);
  EXPECT_EQ(s["count"], 0);

  // A gift of five adds five, a sub one, a resub nothing.
  sendThenMark({gift5_, resub_, sub_});
  // 0 + 5 + 0 + 1 = 6, with no reading in between.
  EXPECT_EQ(state()["count"], 6);

  // The next reading replaces what chat built.
  subs_.set(200, 8);
  feature_.subgoal()->sync();
  // 8 less the broadcaster is 7; the 6 built from chat is dropped, not added to.
  EXPECT_EQ(state()["count"], 7);

  // An authorisation failure: flagged, logged once, the count kept.
  subs_.set(401, 0);
  feature_.subgoal()->sync();
  // The second identical failure is there to show that the log line is not repeated.
  feature_.subgoal()->sync();
  s = state();
  EXPECT_EQ(s["authErr"], true);
  EXPECT_EQ(s["count"], 7);
  EXPECT_EQ(log_->count("Sub goal : relevé Twitch impossible : Twitch API HTTP 401"), 1u);
  subs_.set(200, 0);
  // A good reading clears the flag. A total of 0 stays at 0 instead of going to -1 when the
  // broadcaster is taken off.
  feature_.subgoal()->sync();
  s = state();
  EXPECT_EQ(s["authErr"], false);
  EXPECT_EQ(s["count"], 0);

  // Switched off: chat events no longer count, readings stop.
  r = server_->client().Post("/subgoal/config", R"({"enabled": false, "goal": 10})",
                             "application/json");
  ASSERT_TRUE(r && r->status == 204);
  // Taken after the switch-off, so that sync() can be shown to send no further request.
  const int asked = helix_.count("/helix/subscriptions");
  sendThenMark({sub_});
  feature_.subgoal()->sync();
  EXPECT_EQ(state()["count"], 0);
  EXPECT_EQ(helix_.count("/helix/subscriptions"), asked);
}

TEST_F(SubgoalInTheProgram, ARefusedTokenIsAnAuthorisationErrorLoggedOnce) {
  svc_.reply("/oauth/refresh", 400, R"({"error": "invalid_grant"})");
  SubgoalConfig c = feature_.subgoal()->config();
  c.enabled = true;
  ASSERT_TRUE(feature_.subgoal()->setConfig(c));
  feature_.subgoal()->sync();
  feature_.subgoal()->sync();
  auto s = state();
  EXPECT_EQ(s["authErr"], true);
  EXPECT_EQ(s["synced"], false);
  EXPECT_EQ(log_->count("Sub goal : jeton Twitch indisponible : serveur OAuth : HTTP 400"), 1u);
  // Without a token the reading stops before Helix is asked.
  EXPECT_EQ(helix_.count("/helix/subscriptions"), 0);

  // Signed out: no reading at all, and nothing new in the log.
  store_.update([](Config& cfg) { cfg.oauthRefreshToken.clear(); });
  // The switch-on reading runs beside the two sync() calls. All three refreshes must have arrived
  // before the count is taken, or a late one would look like a request made after signing out.
  ASSERT_TRUE(svc_.waitFor("/oauth/refresh", 3));  // the reading of the switch-on too
  const int asked = svc_.count("/oauth/refresh");
  feature_.subgoal()->sync();
  EXPECT_EQ(svc_.count("/oauth/refresh"), asked);
}

TEST_F(SubgoalInTheProgram, AnOlderReadingFinishingLastNeverOverwritesANewerOne) {
  // The first reading stalls inside Helix until the second has finished.
  std::promise<void> release;
  // Shared so that the handler's lambda can be copied: httplib stores handlers in a std::function,
  // which a plain future would not allow.
  std::shared_future<void> released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  helix_.on("/helix/subscriptions",
            [calls, released](const httplib::Request&, httplib::Response& res) {
              // The number is taken on arrival, before the wait, so the stalled request keeps n ==
              // 1 and its older total of 11 even though it answers last.
              const int n = ++*calls;
              if (n == 1) released.wait();
              res.status = 200;
              res.set_content(json{{"total", n == 1 ? 11 : 21}}.dump(), "application/json");
            });
  std::future<void> first;
  SubGoalDeps d;
  d.dataDir = dir_.path();
  d.hasAccount = [this] { return account_->connected(); };
  d.accessToken = [this] { return account_->ensureAccessToken(); };
  d.fetchTotal = [this] { return account_->fetchSubscriptionTotal(); };
  // The future has to be kept: one returned by std::async blocks in its destructor, so dropping it
  // here would make setConfig() wait for the stalled reading and the test would hang.
  d.runAsync = [&first](std::function<void()> f) { first = std::async(std::launch::async, f); };
  SubGoal goal(std::move(d));
  SubgoalConfig c;
  c.enabled = true;
  ASSERT_TRUE(goal.setConfig(c));  // switching on starts the first reading
  // The first request must have reached Helix before sync() is called, otherwise the two could
  // swap numbers.
  ASSERT_TRUE(helix_.waitFor("/helix/subscriptions", 1));
  goal.sync();  // the second, answered at once
  EXPECT_EQ(goal.state()["count"], 20);
  release.set_value();
  first.wait();
  EXPECT_EQ(calls->load(), 2);
  // The late total of 11 would give 10; the newer reading's 20 stands.
  EXPECT_EQ(goal.state()["count"], 20);
  EXPECT_EQ(goal.state()["synced"], true);
}

// The page in headless Chromium follows the readings and chat, with the
// settings applied as text and style values.
// At the recommended 500 x 130, a display made large (150 %) with a long
// label stays whole inside the source; at 100 % with a short label nothing
// is made smaller.
TEST_F(SubgoalInTheProgram, TheGoalFitsTheRecommendedSize) {
  subs_.set(200, 4);
  struct Case {
    std::string body;
    bool shrinks;
  };
  const std::vector<Case> cases = {
      {R"({"enabled": true, "goal": 10, "label": "Objectif du mois de décembre pour la chaîne",
           "sizePct": 150, "frame": true})",
       true},
      {R"({"enabled": true, "goal": 10, "label": "Sub goal", "sizePct": 100, "frame": true})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = server_->client().Post("/subgoal/config", c.body, "application/json");
    ASSERT_TRUE(r && r->status == 204);
    ASSERT_TRUE(twitch::testing::eventually([&] { return state()["synced"] == true; }));
    test::Browser b;
    // Set before the page loads, so its first layout already has the size of the source.
    b.call("Emulation.setDeviceMetricsOverride",
           {{"width", 500}, {"height", 130}, {"deviceScaleFactor", 1}, {"mobile", false}});
    b.navigate(server_->base() + "/subgoal");
    ASSERT_TRUE(b.waitFor("document.getElementById('btext').textContent === '3 / 10'"));
    // Reads the geometry in one evaluation, so the values belong to the same layout. A label wider
    // than its box counts as cut; the half pixel here and in the limits below allows for
    // fractional sizes.
    json m = b.eval(R"JS((() => {
      const wrap = document.getElementById('wrap').getBoundingClientRect();
      const bar = document.getElementById('bar').getBoundingClientRect();
      const label = document.getElementById('label');
      return { bottom: wrap.bottom, right: wrap.right, barBottom: bar.bottom, barHeight: bar.height,
               labelCut: label.scrollWidth > label.clientWidth + 0.5,
               k: Number(document.body.style.getPropertyValue('--k')) };
    })())JS");
    SCOPED_TRACE(m.dump());
    EXPECT_LE(m["bottom"].get<double>(), 130.5);
    EXPECT_LE(m["barBottom"].get<double>(), 130.5);
    EXPECT_LE(m["right"].get<double>(), 500.5);
    EXPECT_EQ(m["labelCut"], false);
    EXPECT_GT(m["barHeight"].get<double>(), 20);
    // --k is the scale in use: 150 % asks for 1.5, so a smaller value means the page shrank the
    // display to fit. At 100 % it has to stay exactly 1.
    if (c.shrinks)
      EXPECT_LT(m["k"].get<double>(), 1.5);
    else
      EXPECT_EQ(m["k"].get<double>(), 1);
  }
}

TEST_F(SubgoalInTheProgram, ThePageMovesWithReadingsAndChat) {
  subs_.set(200, 4);
  auto post = [&](const std::string& body) {
    auto r = server_->client().Post("/subgoal/config", body, "application/json");
    return r ? r->status : 0;
  };
  ASSERT_EQ(post(R"({"enabled": true, "goal": 10, "label": "<b>Objectif</b> & co",
                     "color": "#00ff00", "font": "Impact", "style": "bar"})"),
            204);
  ASSERT_TRUE(twitch::testing::eventually([&] { return state()["synced"] == true; }));
  // The gift further down arrives through chat, so the connection must be up before it is sent.
  ASSERT_TRUE(twitch::testing::eventually([&] { return hub_->connected(); }));

  test::Browser b;
  b.navigate(server_->base() + "/subgoal");
  // Waits for text and bar width together. json(text).dump() turns the text into a quoted, escaped
  // string literal for the script.
  auto shows = [&](const std::string& text, const std::string& width) {
    return b.waitFor("document.getElementById('btext').textContent === " + json(text).dump() +
                     " && document.getElementById('fill').style.width === '" + width + "'");
  };
  ASSERT_TRUE(shows("3 / 10", "30%"));
  json look = b.eval(R"JS(({
    label: document.getElementById('label').textContent,
    elements: document.querySelectorAll('#wrap b').length,
    fill: getComputedStyle(document.getElementById('fill')).backgroundColor,
    font: getComputedStyle(document.body).fontFamily,
    framed: document.getElementById('bar').classList.contains('framed'),
    done: document.getElementById('bar').classList.contains('done')
  }))JS");
  // textContent ignores CSS, so the capitals are in the text itself. The tags show as characters
  // and no b element exists: the label is inserted as text, not as markup.
  EXPECT_EQ(look["label"], "<B>OBJECTIF</B> & CO");
  EXPECT_EQ(look["elements"], 0);
  EXPECT_EQ(look["fill"], "rgb(0, 255, 0)");
  EXPECT_TRUE(startsWith(look["font"].get<std::string>(), "Impact")) << look;
  EXPECT_EQ(look["framed"], true);
  EXPECT_EQ(look["done"], false);

  sendThenMark({gift5_});
  ASSERT_TRUE(shows("8 / 10", "80%"));

  // Past the goal: a full bar, the real numbers and the celebration.
  subs_.set(200, 13);
  feature_.subgoal()->sync();
  // 13 less the broadcaster is 12, or 120 % of the goal; the width stops at 100 % while the text
  // keeps the true count.
  ASSERT_TRUE(shows("12 / 10  🎉", "100%"));
  EXPECT_EQ(b.eval("document.getElementById('bar').classList.contains('done')"), true);

  // enabled is left out and stays on. The page is not loaded again: it picks up the new style,
  // goal and frame by itself.
  ASSERT_EQ(post(R"({"goal": 20, "style": "text", "frame": false})"), 204);
  ASSERT_TRUE(b.waitFor(
      "document.getElementById('cnum').textContent === '12' && "
      "document.getElementById('cgoal').textContent === ' / 20' && "
      "document.getElementById('bar').hidden && document.getElementById('label').hidden && "
      "document.getElementById('counter').classList.contains('light')"));

  ASSERT_EQ(post(R"({"enabled": false})"), 204);
  ASSERT_TRUE(b.waitFor("document.getElementById('wrap').hidden"));
  // Browsers ask for favicon.ico on their own, so an error about it is ignored; any other page
  // error fails the test.
  for (const auto& e : b.errors())
    if (e.find("favicon.ico") == std::string::npos) ADD_FAILURE() << e;
}

}  // namespace
}  // namespace brivo::bot
