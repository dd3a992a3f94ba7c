// The rank cards' settings in the control panel: the Overlay tab in headless
// Chromium against the control server's own routes plus the cards' routes,
// saved, reloaded, refreshed, and shown by the followed game's rank source.
#include <gtest/gtest.h>

#include "companion/botremote.h"
#include "control/cdp.h"
#include "control/control_fixture.h"
#include "control/server.h"
#include "rank/faceit.h"
#include "rank/valorant.h"
#include "web/flags.h"

namespace brivo::rank {
namespace {

using test::Browser;

std::string value(Browser& b, const std::string& id) {
  return b.eval("document.getElementById('" + id + "').value").get<std::string>();
}
bool checked(Browser& b, const std::string& id) {
  return b.eval("document.getElementById('" + id + "').checked").get<bool>();
}
void type(Browser& b, const std::string& id, const std::string& v) {
  b.eval("(() => { const e = document.getElementById('" + id + "'); e.value = " +
         nlohmann::json(v).dump() + "; e.dispatchEvent(new Event('input')); })()");
}
void click(Browser& b, const std::string& id) {
  b.eval("document.getElementById('" + id + "').click()");
}
bool shown(Browser& b, const std::string& id) {
  return b.eval("!!document.getElementById('" + id + "').offsetParent").get<bool>();
}

struct Panel {
  Panel() {
    Config c = defaultConfig();
    c.streamKey = "live_key";
    f.config.set(c);
    f.addRoutes = [this](web::Routes& routes) {
      faceit.registerRoutes(routes);
      valorant.registerRoutes(routes);
      web::registerFlagRoutes(routes);
    };
    f.start();
    if (::testing::Test::HasFatalFailure()) throw std::runtime_error("serveur de contrôle arrêté");
  }
  ~Panel() {
    f.server.reset();
    tasks.stop();
  }
  void openOverlayTab(Browser& b) {
    b.navigate(f.base() + "/");
    ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent !== '…'"));
    b.eval("document.querySelector('[data-tab=overlay]').click()");
    ASSERT_TRUE(
        b.waitFor("document.getElementById('faceitSizePct').value !== '' && "
                  "document.getElementById('valorantSizePct').value !== ''"));
  }

  test::ControlFixture f;
  http::Client http;
  SystemClock clock;
  MemoryLogger log;
  ConfigStore store;
  // No account credentials: the cards never call the service here.
  companion::BotRemote remote{
      companion::BotRemoteDeps{http, store, clock, log, {}, "http://127.0.0.1:9"}};
  TaskGroup tasks;
  FaceitCard faceit{CardDeps{f.dir.path(), remote, http, clock, log, tasks}};
  ValorantCard valorant{CardDeps{f.dir.path(), remote, http, clock, log, tasks}};
};

TEST(RankPanel, CardSettingsSaveReloadAndFollowTheGame) {
  Panel p;
  Browser b;
  p.openOverlayTab(b);
  // CS2: the Faceit card only, with the defaults.
  EXPECT_TRUE(shown(b, "faceitCard"));
  EXPECT_FALSE(shown(b, "valorantCard"));
  EXPECT_EQ(value(b, "faceitSizePct"), "100");
  EXPECT_TRUE(checked(b, "faceitShowBadge"));
  EXPECT_FALSE(checked(b, "faceitEnabled"));
  EXPECT_EQ(b.eval("document.querySelector('#faceitCard h2').textContent"), "Faceit card");

  click(b, "faceitEnabled");
  type(b, "faceitNickname", "  s1mple ");
  type(b, "faceitSizePct", "40");
  type(b, "faceitBgOpacity", "70");
  click(b, "faceitShowRank");
  // A load landing after these edits (the page's first and the tab's own can
  // both be late) leaves them as typed.
  b.eval("brivoPanelTest.loadRank('faceit')");
  EXPECT_TRUE(checked(b, "faceitEnabled"));
  EXPECT_EQ(value(b, "faceitSizePct"), "40");
  click(b, "faceitSave");
  ASSERT_TRUE(b.waitFor("document.getElementById('faceitMsg').textContent === 'saved ✓'"))
      << b.eval("document.getElementById('faceitMsg').textContent");
  FaceitConfig fc = p.faceit.config();
  EXPECT_TRUE(fc.enabled);
  EXPECT_EQ(fc.nickname, "s1mple");
  EXPECT_EQ(fc.sizePct, 100);
  EXPECT_EQ(fc.bgOpacity, 70);
  EXPECT_FALSE(fc.showRank);
  EXPECT_TRUE(fc.showStats);
  EXPECT_TRUE(std::filesystem::exists(p.f.dir / "faceit.json"));
  // The form shows what was kept.
  EXPECT_EQ(value(b, "faceitNickname"), "s1mple");
  EXPECT_EQ(value(b, "faceitSizePct"), "100");

  click(b, "faceitRefresh");
  ASSERT_TRUE(b.waitFor("document.getElementById('faceitMsg').textContent === 'Refreshed.'"));

  // Reloaded in a fresh page.
  p.openOverlayTab(b);
  ASSERT_TRUE(b.waitFor("document.getElementById('faceitNickname').value === 's1mple'"));
  EXPECT_TRUE(checked(b, "faceitEnabled"));
  EXPECT_FALSE(checked(b, "faceitShowRank"));
  EXPECT_EQ(value(b, "faceitBgOpacity"), "70");

  // The settings tab's save also keeps the Faceit fields.
  type(b, "faceitNickname", "zywoo");
  b.eval("document.querySelector('[data-tab=settings]').click()");
  click(b, "save");
  ASSERT_TRUE(b.waitFor("document.getElementById('saveMsg').textContent === 'saved ✓'"));
  EXPECT_EQ(p.faceit.config().nickname, "zywoo");

  // A write that fails is told, not taken for a success.
  std::filesystem::remove(p.f.dir / "faceit.json");
  std::filesystem::create_directory(p.f.dir / "faceit.json");
  b.eval("document.querySelector('[data-tab=overlay]').click()");
  click(b, "faceitSave");
  ASSERT_TRUE(b.waitFor("document.getElementById('faceitMsg').classList.contains('bad')"));
  EXPECT_EQ(b.eval("document.getElementById('faceitMsg').textContent.startsWith("
                   "'Erreur : écriture de faceit.json impossible : ')"),
            true)
      << b.eval("document.getElementById('faceitMsg').textContent");

  // Following Valorant: its card instead.
  p.f.config.update([](Config& c) { c.game = "valorant"; });
  b.eval("brivoPanelTest.refresh()");
  ASSERT_TRUE(
      b.waitFor("!document.getElementById('faceitCard').offsetParent && "
                "!!document.getElementById('valorantCard').offsetParent"));
  click(b, "valorantEnabled");
  type(b, "valorantName", " Jett ");
  type(b, "valorantTag", "#EUW");
  b.eval("document.getElementById('valorantRegion').value = 'na'");
  type(b, "valorantSizePct", "");
  type(b, "valorantBgOpacity", "0");
  click(b, "valorantShowPeak");
  click(b, "valorantSave");
  ASSERT_TRUE(b.waitFor("document.getElementById('valorantMsg').textContent === 'saved ✓'"));
  ValorantConfig vc = p.valorant.config();
  EXPECT_TRUE(vc.enabled);
  EXPECT_EQ(vc.name, "Jett");
  EXPECT_EQ(vc.tag, "EUW");
  EXPECT_EQ(vc.region, "na");
  EXPECT_EQ(vc.sizePct, 100);
  EXPECT_EQ(vc.bgOpacity, 100);
  EXPECT_FALSE(vc.showPeak);
  EXPECT_TRUE(vc.showChange);
  b.screenshot(std::filesystem::current_path() / "rank_screenshots" / "panel_valorant.png");

  p.openOverlayTab(b);
  ASSERT_TRUE(b.waitFor("!!document.getElementById('valorantCard').offsetParent"));
  EXPECT_EQ(value(b, "valorantName"), "Jett");
  EXPECT_EQ(value(b, "valorantTag"), "EUW");
  EXPECT_EQ(value(b, "valorantRegion"), "na");
  EXPECT_FALSE(checked(b, "valorantShowPeak"));
  // The one failed load is the refused write above (the sub goal and the
  // giveaway belong to the bot feature, the version question to the update
  // service, none of which this fixture starts).
  std::vector<std::string> errors;
  for (const auto& e : b.errors())
    if (e.find("/subgoal/") == std::string::npos && e.find("/giveaway/") == std::string::npos &&
        e.find("/update/check") == std::string::npos)
      errors.push_back(e);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("status of 500"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("/faceit/config"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace brivo::rank
