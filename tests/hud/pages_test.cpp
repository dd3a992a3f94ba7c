// The broadcast HUD page in headless Chromium at 1920x1080, fed by game
// posts through the real HUD server. Screenshots land in hud_screenshots/
// beside the test binary.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "page_support.h"
#include "support/testsupport.h"

namespace brivo::hud {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Browser;
using namespace std::chrono_literals;

// A 2x2 opaque PNG.
std::string tinyPng() {
  std::string b;
  base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5E"
      "rkJggg==",
      b);
  return b;
}

class HudPage : public HudPageTest {
 protected:
  bool waitText(const std::string& selector, const std::string& want) {
    return browser_->waitFor("(document.querySelector(" + json(selector).dump() +
                             ") || {}).textContent === " + json(want).dump());
  }
};

// The observer posts of a real match: top bar, both card columns in slot
// order, the observed player, round history from the game's round wins,
// then the bomb being planted.
TEST_F(HudPage, ObserverPostsDrawTheMatch) {
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('wait').hidden"));
  browser_->screenshot(screenshotDir() / "00-waiting.png", true);
  options([](json& o) {
    o["roundHistory"] = true;
    o["bombMode"] = "alert";
  });
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(doc);
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 10"));
  EXPECT_EQ(text("#teamL .score"), "4");
  EXPECT_EQ(text("#teamR .score"), "5");
  EXPECT_EQ(text("#teamL .name"), "CT");
  EXPECT_EQ(text("#timer"), "1:10") << "69.1 s left, shown rounded up";
  EXPECT_EQ(text("#teamL .mono"), "CT") << "no logo: the monogram";
  // Five cards a side, in observer slot order.
  json slots = eval(
      "[...document.querySelectorAll('#cardsL .card .slot')].map(e => e.textContent).join(',')");
  EXPECT_EQ(slots, "2,3,4,5,6");
  EXPECT_EQ(eval("document.querySelectorAll('#cardsR .card').length"), 5);
  EXPECT_EQ(text("#cardsR .card.observed .name"), "Epistaxis");
  EXPECT_EQ(text("#observed .name"), "Epistaxis");
  EXPECT_EQ(text("#observed .weapon"), "C4");
  json tSlots = eval(
      "[...document.querySelectorAll('#cardsR .card .slot')].map(e => e.textContent).join(',')");
  EXPECT_EQ(tSlots, "1,7,8,9,0");
  EXPECT_GE(eval("document.querySelectorAll('.card.dead').length").get<int>(), 1);
  EXPECT_EQ(text("[data-steamid='76561199031036917'] .weapon"), "M4A1-S");
  EXPECT_EQ(text("[data-steamid='76561199031036917'] .money"), "$3350");
  {
    // Money and the health of a living player change the card they are on;
    // death makes a new, dimmed one.
    const std::string card = "document.querySelector(\"[data-steamid='76561199031036917']\")";
    eval("window.__card = " + card);
    json hit = doc;
    hit["allplayers"]["76561199031036917"]["state"]["money"] = 4100;
    hit["allplayers"]["76561199031036917"]["state"]["health"] = 57;
    post(hit);
    ASSERT_TRUE(waitText("[data-steamid='76561199031036917'] .money", "$4100"));
    EXPECT_EQ(text("[data-steamid='76561199031036917'] .line .hp"), "57");
    EXPECT_EQ(eval(card + ".querySelector('.hpbar .fill').style.width"), "57%");
    EXPECT_EQ(eval(card + ".style.getPropertyValue('--hp')"), "0.57");
    EXPECT_EQ(eval(card + " === window.__card"), true) << "the same card, written in place";
    hit["allplayers"]["76561199031036917"]["state"]["health"] = 0;
    post(hit);
    ASSERT_TRUE(browser_->waitFor(card + ".classList.contains('dead')"));
    EXPECT_EQ(text("[data-steamid='76561199031036917'] .line .hp"), "0");
    post(doc);
    ASSERT_TRUE(waitText("[data-steamid='76561199031036917'] .money", "$3350"));
  }
  // Round history: 9 rounds played, 12 cells at least, sides from round_wins.
  EXPECT_EQ(eval("document.querySelectorAll('#history .cell').length"), 12);
  EXPECT_EQ(eval("[...document.querySelectorAll('#history .cell.t')].length"), 5);
  EXPECT_EQ(eval("document.querySelector('#history .cell:nth-child(3)').dataset.how"), "bomb");
  EXPECT_TRUE(eval("document.getElementById('bomb').hidden").get<bool>()) << "bomb carried";
  browser_->screenshot(screenshotDir() / "01-live.png", true);

  post(gsiFixture("csgo-observer-15-allplayers-bomb-planting.json"));
  ASSERT_TRUE(waitText("#bombLabel", "POSE DE LA BOMBE"));
  EXPECT_FALSE(eval("document.getElementById('bomb').hidden").get<bool>());
  browser_->screenshot(screenshotDir() / "02-planting.png", true);

  // Planted: the countdown runs between posts.
  json planted = gsiFixture("csgo-observer-15-allplayers-bomb-planting.json");
  planted["bomb"] = {{"state", "planted"}, {"countdown", "38.0"}, {"position", "0, 0, 0"}};
  planted["round"]["bomb"] = "planted";
  post(planted);
  ASSERT_TRUE(waitText("#bombLabel", "BOMBE POSÉE"));
  ASSERT_TRUE(
      browser_->waitFor("parseFloat(document.getElementById('bombTime').textContent) < 37.9"))
      << "the countdown moves on its own";
  browser_->screenshot(screenshotDir() / "03-planted.png", true);
}

// Kills come from two full posts; a post without allplayers changes nothing.
TEST_F(HudPage, KillFeedFromFullPostsOnly) {
  json a = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(a);
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 10"));
  EXPECT_EQ(eval("document.querySelectorAll('#killfeed .kill').length"), 0);

  const std::string killer = "76561199031036917", victim = "76561198895440632";
  json b = a;
  b["allplayers"][killer]["match_stats"]["kills"] = 12;
  b["allplayers"][killer]["state"]["round_killhs"] = 3;
  b["allplayers"][victim]["match_stats"]["deaths"] =
      b["allplayers"][victim]["match_stats"]["deaths"].get<int>() + 1;
  b["allplayers"][victim]["state"]["health"] = 0;
  post(b);
  ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#killfeed .kill').length === 1"));
  std::string row = text("#killfeed .kill");
  EXPECT_EQ(row, "MuminekM4A1-SHSEpistaxis");
  EXPECT_EQ(text("#killfeed .kill .who.ct"), "Muminek");
  EXPECT_EQ(text("#killfeed .kill .who.t"), "Epistaxis");
  browser_->screenshot(screenshotDir() / "04-killfeed.png", true);

  // A player-only post (no allplayers) with other numbers adds no kill; the
  // next full post is compared with the last full one and brings one kill.
  json c = b;
  c.erase("allplayers");
  c["player"]["match_stats"] = {{"kills", 40}, {"deaths", 40}};
  c["phase_countdowns"]["phase_ends_in"] = "40.0";
  post(c);
  ASSERT_TRUE(waitText("#timer", "0:40"));
  EXPECT_LE(eval("document.querySelectorAll('#killfeed .kill').length").get<int>(), 1);
  json e = b;
  const std::string tKiller = "76561198895440632", ctVictim = "76561198981246981";
  e["allplayers"][tKiller]["match_stats"]["kills"] =
      e["allplayers"][tKiller]["match_stats"]["kills"].get<int>() + 1;
  e["allplayers"][ctVictim]["match_stats"]["deaths"] =
      e["allplayers"][ctVictim]["match_stats"]["deaths"].get<int>() + 1;
  e["allplayers"][ctVictim]["state"]["health"] = 0;
  e["phase_countdowns"]["phase_ends_in"] = "30.0";
  post(e);
  ASSERT_TRUE(waitText("#timer", "0:30"));
  // (Entries leave after 7 seconds, so only the rows present are compared.)
  json rows = eval("[...document.querySelectorAll('#killfeed .kill')].map(r => r.textContent)");
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows.back(),
            "Epistaxis"
            "C4"
            "\u2665Pleakly'a\u2665");
  for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i], "MuminekM4A1-SHSEpistaxis");
}

// A post where Muminek (CT) has killed Epistaxis (T) since `a`.
json withKill(json a) {
  const std::string killer = "76561199031036917", victim = "76561198895440632";
  a["allplayers"][killer]["match_stats"]["kills"] = 12;
  a["allplayers"][victim]["match_stats"]["deaths"] =
      a["allplayers"][victim]["match_stats"]["deaths"].get<int>() + 1;
  a["allplayers"][victim]["state"]["health"] = 0;
  return a;
}

// The round's last kill stays up through the round-over post (the round
// number and the score move on it) and leaves when the next freeze time begins.
TEST_F(HudPage, KillFeedStaysUntilTheNextFreezeTime) {
  json a = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(a);
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 10"));
  json b = withKill(a);
  post(b);
  const std::string rows = "document.querySelectorAll('#killfeed .kill').length";
  ASSERT_TRUE(browser_->waitFor(rows + " === 1"));

  json over = b;
  over["map"]["round"] = 10;
  over["map"]["team_ct"]["score"] = 5;
  over["round"] = {{"phase", "over"}, {"win_team", "CT"}};
  over["phase_countdowns"] = {{"phase", "over"}, {"phase_ends_in", "6.9"}};
  post(over);
  ASSERT_TRUE(waitText("#teamL .score", "5"));
  EXPECT_EQ(eval(rows), 1) << "the round-over post keeps the feed";
  EXPECT_EQ(text("#killfeed .kill .who.t"), "Epistaxis");
  EXPECT_FALSE(eval("document.getElementById('killfeed').hidden").get<bool>());

  json freeze = over;
  freeze["round"] = {{"phase", "freezetime"}};
  freeze["phase_countdowns"] = {{"phase", "freezetime"}, {"phase_ends_in", "14.0"}};
  post(freeze);
  ASSERT_TRUE(waitText("#timer", "0:14"));
  EXPECT_EQ(eval(rows), 0) << "the next round's freeze time empties it";
}

// The kill feed option saved through the options route hides and shows the
// feed (held by a round-over post, so its row stays in the page throughout).
TEST_F(HudPage, KillFeedCanBeHidden) {
  json a = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(a);
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 10"));
  json b = withKill(a);
  post(b);
  ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#killfeed .kill').length === 1"));
  b["round"] = {{"phase", "over"}, {"win_team", "CT"}};
  post(b);
  const std::string row = "document.querySelector('#killfeed .kill')";
  const std::string shown = row + " && " + row + ".getBoundingClientRect().height > 0";
  const std::string hidden = row + " && " + row + ".getBoundingClientRect().height === 0";
  ASSERT_TRUE(browser_->waitFor(shown));
  options([](json& o) { o["killfeed"] = false; });
  ASSERT_TRUE(browser_->waitFor(hidden)) << "hidden by the saved option";
  options([](json& o) { o["killfeed"] = true; });
  ASSERT_TRUE(browser_->waitFor(shown));
}

// Text the viewer can see whose drawn size is under 14 px, as "text: size";
// text kept for readers but clipped out of sight is not counted.
const char* kSmallText = R"((() => {
  const out = [];
  const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = w.nextNode());) {
    const e = n.parentElement;
    if (!n.textContent.trim() || !e) continue;
    if (!e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const r = e.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    let clipped = false;
    for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).clipPath !== 'none') clipped = true;
    if (clipped) continue;
    let scale = 1;
    for (let a = e; a; a = a.parentElement) {
      const t = getComputedStyle(a).transform;
      if (t && t !== 'none') { const m = new DOMMatrix(t); scale *= Math.hypot(m.a, m.b); }
    }
    const px = parseFloat(getComputedStyle(e).fontSize) * scale;
    if (px < 13.99) out.push(n.textContent.trim() + ': ' + px.toFixed(1));
  }
  return out;
})())";

// Card names drawn cut (their text wider than their box).
const char* kCutNames = R"([...document.querySelectorAll('.cards .card .name')]
    .filter((e) => e.scrollWidth > e.clientWidth + 0.5).map((e) => e.textContent))";

// WCAG contrast of the two score figures against the top bar (the bar's
// colour laid over black, as over a dark game scene).
const char* kScoreContrast = R"((() => {
  const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
  const lum = (c) => c.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const barOf = (e) => {
    for (let a = e; a; a = a.parentElement) {
      const c = rgb(getComputedStyle(a).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] > 0)) return c;
    }
    return [0, 0, 0];
  };
  return ['#teamL .score', '#teamR .score'].map((s) => {
    const e = document.querySelector(s);
    const bar = barOf(e), alpha = bar.length === 4 ? bar[3] : 1;
    const L1 = lum(rgb(getComputedStyle(e).color)), L2 = lum(bar.map((v) => v * alpha));
    return (Math.max(L1, L2) + 0.05) / (Math.min(L1, L2) + 0.05);
  });
})())";

// The default HUD on the real observer posts at 1920x1080: every card's name
// whole (a 16-character one too), no text under 14 px, the score figures at
// 3:1 at least against the bar.
TEST_F(HudPage, DefaultHudIsLegibleAt1080p) {
  json carried = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  json longName = carried;
  const std::string sixteen = "\u2606 \u25af Lucky Strike";
  longName["allplayers"]["76561198895440632"]["name"] = sixteen;
  struct Case {
    const char* what;
    json doc;
    std::string shown;  // true once the page shows the post
  };
  for (const Case& c :
       {Case{"bomb carried", carried,
             "document.getElementById('roundNo').textContent === 'MANCHE 10'"},
        Case{"a 16-character name", longName,
             "[...document.querySelectorAll('.cards .card .name')].some(e => e.textContent === " +
                 json(sixteen).dump() + ")"},
        Case{"bomb being planted", gsiFixture("csgo-observer-15-allplayers-bomb-planting.json"),
             "!document.getElementById('bomb').hidden"}}) {
    post(c.doc);
    ASSERT_TRUE(browser_->waitFor(c.shown)) << c.what;
    EXPECT_EQ(eval("document.querySelectorAll('.cards .card').length"), 10) << c.what;
    EXPECT_EQ(eval(kCutNames), json::array()) << c.what;
    EXPECT_EQ(eval(kSmallText), json::array()) << c.what;
    json contrast = eval(kScoreContrast);
    for (const auto& r : contrast) EXPECT_GE(r.get<double>(), 3.0) << c.what << contrast.dump();
  }
  browser_->screenshot(screenshotDir() / "13-default-legible.png");
}

// The HUD's parts that show boxes of their own.
const char* kHudParts =
    "#cardsL .card, #cardsR .card, #util .u, #observed, #killfeed .kill, #veto, #history, "
    "#radar, #alive, #bomb, #roundscore, #results, #topbar, #phase";
// Boxes of the shown parts (selector of one or more elements -> visible rects).
const char* kBoxesOf = R"((sel) => [...document.querySelectorAll(sel)]
    .filter((e) => e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }))
    .map((e) => { const r = e.getBoundingClientRect();
      return { id: e.id || e.className, l: r.left, t: r.top, r: r.right, b: r.bottom }; })
    .filter((r) => r.r > r.l && r.b > r.t))";

// Texts drawn on the screen (visible, with a size, inside the 1920x1080 page).
const char* kShownTexts = R"((() => {
  const out = [];
  const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = w.nextNode());) {
    const e = n.parentElement;
    if (!n.textContent.trim() || !e) continue;
    if (!e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const r = e.getBoundingClientRect();
    if (r.width && r.height && r.right > 0 && r.bottom > 0 && r.left < 1920 && r.top < 1080)
      out.push(n.textContent.trim());
  }
  return out;
})())";

// A player's own game (the real posts of a competitive match on de_dust2,
// then a wingman half time): no one's position, no countdown, the bomb only
// as a word of the round. The HUD shows the phase and the page's own clock
// since it began, the plant with its fuse, warmup and half time, the score and
// the player's own panel; no empty radar and no clock that never moves.
TEST_F(HudPage, PlayerModeShowsWhatTheGameSends) {
  const std::string shown =
      "((id) => { const e = document.getElementById(id); "
      "return !!e && e.checkVisibility() && e.getClientRects().length > 0; })";
  auto visible = [&](const std::string& id) { return eval(shown + "('" + id + "')").get<bool>(); };
  auto phase = [&] { return visible("phase") ? text("#phase") : std::string("(hidden)"); };
  auto noDeadClock = [&](const char* where) {
    json texts = eval(kShownTexts);
    for (const auto& t : texts)
      EXPECT_EQ(t.get<std::string>().find("--:--"), std::string::npos) << where;
    EXPECT_FALSE(visible("radar")) << where << ": nothing to place on a radar";
    EXPECT_EQ(eval(kSmallText), json::array()) << where;
  };

  post(gsiFixture("cs2-player-02-warmup.json"));
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 1"));
  EXPECT_EQ(phase(), "ÉCHAUFFEMENT");
  EXPECT_FALSE(visible("timer")) << "the warmup was under way before the page heard of it";
  noDeadClock("warmup");

  // The clock's seconds, at most those gone since `since` (the post): it
  // started with the post's phase.
  auto clockSince = [&](std::chrono::steady_clock::time_point since) {
    const std::string t = text("#timer");
    const auto gone =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    const auto colon = t.find(':');
    EXPECT_NE(colon, std::string::npos) << t;
    if (colon == std::string::npos) return;
    const int secs = std::stoi(t.substr(0, colon)) * 60 + std::stoi(t.substr(colon + 1));
    EXPECT_LE(secs, gone + 0.5) << t;
  };
  auto freeze = std::chrono::steady_clock::now();
  post(gsiFixture("cs2-player-03-freezetime-round1.json"));
  ASSERT_TRUE(browser_->waitFor(
      shown + "('phase') && document.getElementById('phase').textContent === 'ACHATS'"));
  EXPECT_TRUE(visible("timer"));
  clockSince(freeze);  // the page's clock since the freeze time began
  ASSERT_TRUE(
      browser_->waitFor("(t => t.split(':').reduce((m, s) => m * 60 + +s, 0) >= 1)"
                        "(document.getElementById('timer').textContent)"))
      << "and it runs between posts";
  EXPECT_TRUE(visible("observed")) << "the player's own panel";
  EXPECT_EQ(text("#observed .name"), "Player Name");
  EXPECT_TRUE(eval("document.querySelector('#observed .money').checkVisibility()").get<bool>())
      << "no card shows the player's money: the panel does";
  EXPECT_EQ(text("#observed .money"), "$800");
  // Everything of the panel inside it, on one line each.
  EXPECT_EQ(eval(R"((() => { const p = document.getElementById('observed').getBoundingClientRect();
      return [...document.querySelectorAll('#observed .stats > *, #observed .gear > *, #observed .top > *')]
        .filter((e) => e.checkVisibility()).map((e) => e.getBoundingClientRect())
        .filter((r) => r.left < p.left - 0.5 || r.right > p.right + 0.5 || r.height > 40).length; })())"),
            0);
  noDeadClock("freeze time");

  auto live = std::chrono::steady_clock::now();
  post(gsiFixture("cs2-player-04-live.json"));
  ASSERT_TRUE(browser_->waitFor("document.getElementById('phase').textContent === 'EN JEU'"));
  clockSince(live);  // a new phase, a new clock
  noDeadClock("live");

  json planted = gsiFixture("cs2-player-05-bomb-planted.json");
  post(planted);
  ASSERT_TRUE(waitText("#bombLabel", "BOMBE POSÉE"));
  EXPECT_TRUE(visible("bomb"));
  ASSERT_TRUE(browser_->waitFor(
      "(t => t > 30 && t < 39.95)(parseFloat(document.getElementById('bombTime').textContent))"))
      << "the fuse counted from the post that brought the plant: " << text("#bombTime");
  EXPECT_EQ(phase(), "(hidden)") << "the banner says it";
  EXPECT_FALSE(visible("timer")) << "and counts the fuse";
  EXPECT_EQ(text("#observed .hp b"), "79");
  browser_->screenshot(screenshotDir() / "20-player-planted.png", true);
  noDeadClock("bomb planted");

  json over = gsiFixture("cs2-player-06-round-over-ct-win-defused.json");
  post(over);
  ASSERT_TRUE(
      browser_->waitFor("document.getElementById('phase').textContent === 'FIN DE MANCHE'"));
  EXPECT_FALSE(visible("bomb")) << "defused";
  EXPECT_EQ(text("#teamL .score"), std::to_string(over["map"]["team_ct"]["score"].get<int>()));
  EXPECT_EQ(text("#teamR .score"), std::to_string(over["map"]["team_t"]["score"].get<int>()));
  noDeadClock("round over");

  post(gsiFixture("cs2-player-11-wingman-intermission-halftime.json"));
  ASSERT_TRUE(browser_->waitFor("document.getElementById('phase').textContent === 'MI-TEMPS'"));
  EXPECT_EQ(text("#teamL .score"), "5");
  EXPECT_EQ(text("#teamR .score"), "3");
  EXPECT_EQ(text("#roundNo"), "MANCHE 9");
  browser_->screenshot(screenshotDir() / "21-player-halftime.png", true);
  noDeadClock("half time");
}

// The phase mark under the clock, the match title, the bomb (strip in the
// score or banner) and the alive count keep clear of each other, in the
// three top bar styles, at warmup and in play.
TEST_F(HudPage, PhaseMarkKeepsClearOfTitleAndBomb) {
  json warmup = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  warmup["map"]["phase"] = "warmup";
  warmup["phase_countdowns"]["phase"] = "warmup";
  json planted = warmup;
  planted["bomb"] = {{"state", "planted"}, {"countdown", "38.0"}, {"position", "0, 0, 0"}};
  json live = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  live["bomb"] = planted["bomb"];
  live["phase_countdowns"] = {{"phase", "bomb"}, {"phase_ends_in", "38.0"}};
  struct Step {
    const json& doc;
    const char* what;
    bool bomb;
  };
  for (const char* bar : {"v1", "v2", "v3"})
    for (const char* bombMode : {"score", "alert"}) {
      options([&](json& o) {
        o["topbarStyle"] = bar;
        o["title"] = "Grande Finale";
        o["bombMode"] = bombMode;
        o["aliveInfo"] = true;
      });
      for (const Step& s :
           {Step{warmup, "warmup", false}, Step{planted, "warmup, bomb planted", true},
            Step{live, "in play, bomb planted", true}}) {
        const std::string what = std::string(bar) + " " + bombMode + ", " + s.what;
        post(s.doc);
        ASSERT_TRUE(browser_->waitFor(
            "document.getElementById('hud').classList.contains('topbar-" + std::string(bar) +
            "') && brivoHudTest.payload().options.bombMode === '" + bombMode +
            "' && brivoHudTest.payload().phase_countdowns.phase === '" +
            s.doc["phase_countdowns"]["phase"].get<std::string>() +
            "' && document.getElementById('bomb').hidden === " + (s.bomb ? "false" : "true")))
            << what;
        const std::string layout =
            std::string(
                "((boxesOf) => { const all = boxesOf('#phase, #title, #bomb, #alive');"
                "const cut = (a, b) => a.l < b.r && a.r > b.l && a.t < b.b && a.b > b.t;"
                "return { ids: all.map((a) => a.id), met: all.flatMap((a, i) =>"
                "  all.slice(i + 1).filter((b) => cut(a, b)).map((b) => a.id + '/' + "
                "b.id)) }; })(") +
            kBoxesOf + ")";
        // The alive count is placed again once the browser has laid out what
        // moved (an icon or a font arriving resizes the bomb box): wait for it.
        browser_->waitFor(layout + ".met.length === 0", std::chrono::seconds(3));
        json got = eval(layout);
        EXPECT_EQ(got["met"], json::array()) << what;
        if (!s.bomb) EXPECT_EQ(got["ids"], json::array({"phase", "title"})) << what;
      }
    }
}

// The clutch mark in the default bottom bar is drawn whole: the point at its
// middle and at both of its top corners is the mark itself, on both sides.
TEST_F(HudPage, ClutchMarkIsNotClippedByItsCard) {
  options([](json& o) { o["clutch"] = true; });
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  struct Case {
    const char* side;
    int kill;  // 0: as posted (one T against two CT); else one CT killed first
  };
  for (const Case& c : {Case{"#cardsR", 0}, Case{"#cardsL", 1}}) {
    if (c.kill) doc["allplayers"]["76561198981246981"]["state"]["health"] = 0;
    post(doc);
    const std::string tag =
        std::string("document.querySelector('") + c.side + " .card.clutch .clutchtag')";
    ASSERT_TRUE(browser_->waitFor(tag)) << c.side;
    json seen = eval("(() => { const t = " + tag + R"(, r = t.getBoundingClientRect();
        return [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 1, r.top + 1], [r.right - 1, r.top + 1]]
          .map(([x, y]) => { const e = document.elementFromPoint(x, y); return !!e && t.contains(e); }); })())");
    EXPECT_EQ(seen, json({true, true, true})) << c.side;
  }
}

// The round-history strip does not show through the end-of-round table or
// the victory screen, and is back once the table has gone.
TEST_F(HudPage, RoundHistoryStepsAsideForTheScreens) {
  options([](json& o) {
    o["roundHistory"] = true;
    o["roundHistoryHide"] = 0;
    o["roundScore"] = true;
    o["roundScoreTime"] = 15;
    o["victoryScreen"] = true;
    o["victoryDelay"] = 0;
  });
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(doc);
  const std::string shown = "getComputedStyle(document.getElementById('history')).opacity === '1'";
  const std::string gone = "getComputedStyle(document.getElementById('history')).opacity === '0'";
  ASSERT_TRUE(
      browser_->waitFor("document.querySelectorAll('#history .cell').length === 12 && " + shown));
  json over = doc;
  over["round"] = {{"phase", "over"}, {"win_team", "CT"}};
  over["phase_countdowns"] = {{"phase", "over"}, {"phase_ends_in", "6.9"}};
  over["map"]["round"] = 10;
  over["map"]["team_ct"]["score"] = 5;
  struct Case {
    const char* screen;
    json doc;
  };
  json gameover = over;
  gameover["map"]["phase"] = "gameover";
  gameover["map"]["team_ct"]["score"] = 13;
  for (const Case& c : {Case{"roundscore", over}, Case{"victory", gameover}}) {
    post(c.doc);
    ASSERT_TRUE(
        browser_->waitFor(std::string("!document.getElementById('") + c.screen + "').hidden"))
        << c.screen;
    EXPECT_TRUE(browser_->waitFor(gone)) << c.screen;
  }
  json freeze = over;
  freeze["round"] = {{"phase", "freezetime"}};
  freeze["phase_countdowns"] = {{"phase", "freezetime"}, {"phase_ends_in", "14.0"}};
  post(freeze);
  ASSERT_TRUE(
      browser_->waitFor("document.getElementById('roundscore').hidden && "
                        "document.getElementById('victory').hidden"));
  EXPECT_TRUE(browser_->waitFor(shown)) << "back once the screens have gone";
}

// The observed player's panel holding a rifle and four grenades: the ammo
// count stays on one line and nothing of the panel's line spills out of it.
TEST_F(HudPage, ObservedPanelKeepsAmmoAndGrenadesInside) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  const std::string id = doc["player"]["steamid"];
  json weapons = doc["allplayers"][id]["weapons"];
  weapons["weapon_2"]["state"] = "active";
  weapons["weapon_4"]["state"] = "holstered";
  weapons["weapon_6"] = {{"name", "weapon_flashbang"},
                         {"type", "Grenade"},
                         {"ammo_reserve", 2},
                         {"state", "holstered"}};
  weapons["weapon_7"] = {{"name", "weapon_smokegrenade"},
                         {"type", "Grenade"},
                         {"ammo_reserve", 1},
                         {"state", "holstered"}};
  weapons["weapon_8"] = {
      {"name", "weapon_molotov"}, {"type", "Grenade"}, {"ammo_reserve", 1}, {"state", "holstered"}};
  doc["allplayers"][id]["weapons"] = weapons;
  doc["player"]["weapons"] = weapons;
  post(doc);
  ASSERT_TRUE(waitText("#observed .ammo", "30 / 67"));
  EXPECT_EQ(eval(R"((() => { const r = document.createRange();
      r.selectNodeContents(document.querySelector('#observed .ammo'));
      return new Set([...r.getClientRects()].map((q) => Math.round(q.top))).size; })())"),
            1)
      << "one line";
  json out = eval(R"((() => { const b = document.getElementById('observed').getBoundingClientRect();
      return [...document.querySelectorAll('#observed .gear, #observed .gear *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width && (r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5);
      }).map((e) => e.className.baseVal ?? e.className); })())");
  EXPECT_EQ(out, json::array())
      << eval(
             "JSON.stringify([document.getElementById('observed').getBoundingClientRect(), "
             "document.querySelector('#observed .gear').getBoundingClientRect(), "
             "document.querySelector('#observed .body').getBoundingClientRect()])")
             .dump();
}

// A player named with markup is shown as that text, nothing is run.
TEST_F(HudPage, MarkupInNamesIsText) {
  const std::string evil = "<img src=x onerror=\"window.pwned=1\">";
  json a = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  a["allplayers"]["76561198895440632"]["name"] = evil;
  a["player"]["name"] = evil;
  a["map"]["team_ct"]["name"] = "<b>team_bold</b>";
  post(a);
  ASSERT_TRUE(waitText("#observed .name", evil));
  EXPECT_EQ(text("#cardsR .card.observed .name"), evil);
  EXPECT_EQ(text("#teamL .name"), "<b>team_bold</b>");
  EXPECT_EQ(eval("document.querySelectorAll('#cardsL img, #cardsR img, #topbar b').length"), 0);
  EXPECT_TRUE(eval("window.pwned === undefined").get<bool>());
}

// The game's team flags show beside the names, from the built-in flag
// pictures; a code that is no flag of ours shows none and is never asked for.
TEST_F(HudPage, TeamFlagsBesideTheNames) {
  json a = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  a["map"]["team_ct"]["name"] = "Équipe Élan";
  a["map"]["team_ct"]["flag"] = "FR";
  a["map"]["team_t"]["flag"] = "de";
  post(a);
  const std::string flags = R"([...document.querySelectorAll('#topbar .flag')].map((f) => ({
      shown: f.checkVisibility() && f.complete && f.naturalWidth > 0,
      src: f.hidden ? '' : new URL(f.src).pathname,
      h: f.getBoundingClientRect().height,
      besideName: Math.abs((f.getBoundingClientRect().top + f.getBoundingClientRect().bottom) / 2 -
        (f.parentElement.querySelector('.name').getBoundingClientRect().top +
         f.parentElement.querySelector('.name').getBoundingClientRect().bottom) / 2) < 8 }))
  )";
  ASSERT_TRUE(browser_->waitFor("(" + flags + ").filter((f) => f.shown).length === 2"));
  json got = eval(flags);
  EXPECT_EQ(got[0]["src"], "/flags/fr.svg");
  EXPECT_EQ(got[1]["src"], "/flags/de.svg");
  for (const auto& f : got) {
    EXPECT_TRUE(f["besideName"].get<bool>()) << got.dump();
    EXPECT_GE(f["h"].get<double>(), 18) << got.dump();
  }
  EXPECT_EQ(text("#teamL .name"), "Équipe Élan");
  EXPECT_EQ(eval("(e => e.scrollWidth <= e.clientWidth)(document.querySelector('#teamL .name'))"),
            true)
      << "the flag leaves the name whole";
  browser_->screenshot(screenshotDir() / "22-flags.png", true);

  // Codes that are no flag of ours: no picture, and no request for one.
  const std::string asked =
      "performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname)"
      ".filter((p) => p.startsWith('/flags/') && p !== '/flags/codes.json')";
  for (const char* odd : {"ZZ", "../../admin", "fr.svg?x=", "javascript:alert(1)",
                          "<img src=x onerror=alert(1)>", "FR/../../x", ""}) {
    json b = a;
    b["map"]["team_ct"]["flag"] = odd;
    b["map"]["team_t"]["flag"] = 42;
    post(b);
    ASSERT_TRUE(browser_->waitFor("(" + flags + ").every((f) => !f.src)")) << odd;
    EXPECT_EQ(eval(asked), json::array({"/flags/fr.svg", "/flags/de.svg"})) << odd;
    EXPECT_EQ(eval("document.querySelectorAll('#topbar img').length"), 4) << "two logos, two flags";
  }
}

// The victory screen on a real observer post, in both layouts: it is the
// only thing in its area (nothing of the HUD shows half under or over its
// edges) and it stays inside the screen; its cards stay inside it.
TEST_F(HudPage, VictoryScreenStandsAlone) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  doc["map"]["phase"] = "gameover";
  doc["map"]["team_ct"]["score"] = 13;
  doc["map"]["team_t"]["score"] = 9;
  doc["map"]["round"] = 22;
  for (const char* layout : {"horizontal", "vertical"}) {
    options([&](json& o) {
      o["victoryScreen"] = true;
      o["victoryDelay"] = 0;
      o["layout"] = layout;
      o["roundHistory"] = true;
    });
    post(doc);
    ASSERT_TRUE(
        browser_->waitFor("!document.getElementById('victory').hidden &&"
                          "brivoHudTest.payload().options.layout === '" +
                          std::string(layout) + "'"));
    json got =
        eval(std::string("((boxesOf) => { const v = boxesOf('#victory')[0];"
                         "const cut = (a) => a.l < v.r && a.r > v.l && a.t < v.b && a.b > v.t;"
                         "return { v, across: boxesOf(") +
             json(kHudParts).dump() +
             ").filter(cut),"
             "out: boxesOf('#victory .tile, #victory .stable, #victory .v-score')"
             ".filter((a) => a.l < v.l - 0.5 || a.r > v.r + 0.5 || a.t < v.t - 0.5 || "
             "a.b > v.b + 0.5) }; })(" +
             kBoxesOf + ")");
    EXPECT_EQ(got["across"], json::array()) << layout << " " << got["v"].dump();
    EXPECT_EQ(got["out"], json::array()) << layout << " " << got["v"].dump();
    EXPECT_GE(got["v"]["l"].get<double>(), 0) << layout;
    EXPECT_LE(got["v"]["r"].get<double>(), 1920) << layout;
    EXPECT_LE(got["v"]["b"].get<double>(), 1080) << layout;
    EXPECT_EQ(eval(kSmallText), json::array()) << layout;
    browser_->screenshot(screenshotDir() / (std::string("23-victory-") + layout + ".png"), true);
  }
}

// The vertical layout at 1080p on the real observer posts, in its four card
// styles, at cards sizes 100 and 130, with the radar at the top or the
// bottom, larger, or with the veto panel hung on it: the cards stay clear of
// the radar and the panel, inside the screen, and no text is under 14 px.
TEST_F(HudPage, VerticalLayoutKeepsClearAndLegible) {
  postJson("/api/veto",
           json::array({{{"action", "pick"},
                         {"map", "de_mirage"},
                         {"pickedBy", "Alpha"},
                         {"score", "13-9"},
                         {"winner", "Alpha"}},
                        {{"action", "pick"}, {"map", "de_inferno"}, {"pickedBy", "Beta"}},
                        {{"action", "decider"}, {"map", "de_nuke"}}}));
  json post14 = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  struct Case {
    int cards, radar;
    const char* radarPos;
    const char* veto;  // the card panel's anchor, or "" for no veto
  };
  for (const char* style : {"iem", "esl", "blast", "pgl"})
    for (const Case& c :
         {Case{100, 330, "topleft", ""}, Case{130, 330, "topleft", ""},
          Case{130, 420, "topleft", ""}, Case{130, 330, "bottomleft", ""},
          Case{130, 330, "topleft", "radar-below"}, Case{130, 330, "topleft", "radar-above"}}) {
      const std::string what = std::string(style) + " cards " + std::to_string(c.cards) +
                               " radar " + std::to_string(c.radar) + " " + c.radarPos + " veto " +
                               c.veto;
      options([&](json& o) {
        o["layout"] = "vertical";
        o["cardStyle"] = style;
        o["cardsSize"] = c.cards;
        o["radarSize"] = c.radar;
        o["radarPos"] = c.radarPos;
        o["veto"] = *c.veto != 0;
        o["vetoStyle"] = "cards";
        o["vetoAnchor"] = *c.veto ? c.veto : "radar-below";
      });
      post(post14);
      ASSERT_TRUE(browser_->waitFor(
          "document.getElementById('cardsL').classList.contains('style-" + std::string(style) +
          "') && brivoHudTest.payload().options.cardsSize === " + std::to_string(c.cards) +
          " && brivoHudTest.payload().options.radarSize === " + std::to_string(c.radar) +
          " && document.getElementById('radar').className === '" + c.radarPos +
          "' && document.getElementById('veto').hidden === " + (*c.veto ? "false" : "true") +
          " && document.querySelectorAll('#cardsL .card').length === 5"))
          << what;
      json got =
          eval(std::string("((boxesOf) => { const radar = boxesOf('#radar')[0];"
                           "const cut = (a, v) => a.l < v.r && a.r > v.l && a.t < v.b && a.b > v.t;"
                           "const cards = boxesOf('#cardsL .card, #cardsR .card');"
                           "return { radar, cards: cards.length,"
                           "onRadar: cards.filter((c) => radar && cut(c, radar) ||"
                           "  boxesOf('#veto').some((v) => cut(c, v))),"
                           "outside: cards.filter((c) => c.l < 0 || c.t < 0 || c.r > 1920 || c.b > "
                           "1080) }; })(") +
               kBoxesOf + ")");
      ASSERT_FALSE(got["radar"].is_null()) << what;
      EXPECT_EQ(got["cards"], 10) << what;
      EXPECT_EQ(got["onRadar"], json::array()) << what << " radar " << got["radar"].dump();
      EXPECT_EQ(got["outside"], json::array()) << what;
      EXPECT_EQ(eval(kSmallText), json::array()) << what;
      EXPECT_EQ(eval(kCutNames), json::array()) << what;
      if (c.cards == 130 && c.radar == 330 && std::string(c.radarPos) == "topleft")
        browser_->screenshot(screenshotDir() / ("24-vertical-" + std::string(style) + "-130.png"),
                             true);
    }
}

// The page's parts are modules: the window gets one name from it, the test
// hook, and none of the page's own functions or variables.
TEST_F(HudPage, ThePageGivesTheWindowOnlyItsTestHook) {
  post(gsiFixture("csgo-observer-14-allplayers-bomb-carried.json"));
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 10"));
  json added = eval(R"((() => {
    const f = document.createElement('iframe');
    document.body.appendChild(f);
    const blank = new Set(Object.getOwnPropertyNames(f.contentWindow));
    f.remove();
    return Object.getOwnPropertyNames(window).filter((n) => !blank.has(n) && !/^\d+$/.test(n));
  })())");
  EXPECT_EQ(added, json::array({"brivoHudTest"}));
  EXPECT_EQ(eval("[typeof lastPayload, typeof feed, typeof mapsCal, typeof show]"),
            json::array({"undefined", "undefined", "undefined", "undefined"}));
  EXPECT_EQ(eval("brivoHudTest.payload().map.round"), 9);
}

// Manual names belong to teams: they swap when round 13 begins and in the
// middle of each overtime; an overtime begins on the sides the last half
// ended on.
TEST_F(HudPage, ManualNamesFollowTheTeams) {
  options([](json& o) {
    o["teamCtName"] = "Alpha";
    o["teamTName"] = "Bravo";
  });
  struct Case {
    int ct, t;
    const char* left;
  } cases[] = {{4, 5, "Alpha"},   {7, 5, "Bravo"},   {12, 11, "Bravo"}, {12, 12, "Bravo"},
               {14, 13, "Alpha"}, {17, 16, "Bravo"}, {15, 15, "Alpha"}};
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  doc["map"].erase("round_wins");
  for (const auto& c : cases) {
    doc["map"]["team_ct"]["score"] = c.ct;
    doc["map"]["team_t"]["score"] = c.t;
    doc["map"]["round"] = c.ct + c.t;
    post(doc);
    ASSERT_TRUE(waitText("#roundNo", "MANCHE " + std::to_string(c.ct + c.t + 1)));
    EXPECT_EQ(text("#teamL .name"), c.left) << c.ct << ":" << c.t;
  }
  // swapTeams puts the T side on the left.
  options([](json& o) {
    o["teamCtName"] = "Alpha";
    o["teamTName"] = "Bravo";
    o["swapTeams"] = true;
  });
  ASSERT_TRUE(browser_->waitFor("document.getElementById('teamL').classList.contains('t')"));
  EXPECT_EQ(text("#teamL .name"), "Bravo") << "15:15: names back on the sides they were given";
  EXPECT_EQ(text("#teamL .score"), "15");
}

// A missing logo shows the monogram; a new logo_rev brings the picture in
// without a reload.
TEST_F(HudPage, LogoAppearsOnNewRevision) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  doc["map"]["team_ct"]["name"] = "Team Foo Fighters";
  post(doc);
  ASSERT_TRUE(waitText("#teamL .name", "Foo Fighters"));
  EXPECT_EQ(text("#teamL .mono"), "FF");
  EXPECT_FALSE(
      eval("document.querySelector('#teamL .logo').classList.contains('has-logo')").get<bool>());
  eval("window.sameDocument = 1");
  ASSERT_TRUE(makeDirs(dir_.path() / "logos"));
  test::writeText(dir_.path() / "logos" / "foo-fighters.png", tinyPng());
  hud_.bumpLogoRev();
  ASSERT_TRUE(
      browser_->waitFor("document.querySelector('#teamL .logo').classList.contains('has-logo')"));
  EXPECT_EQ(eval("window.sameDocument"), 1);
  EXPECT_EQ(eval("document.querySelector('#teamL .logo img').naturalWidth"), 2);
  browser_->screenshot(screenshotDir() / "05-logo.png", true);
}

// A logo picked on the admin page for a team with an accented name, and a
// photo for a player named in decorated letters, show on the HUD page.
TEST_F(HudPage, AccentedNamesShowTheirUploadedPictures) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  const std::string observed = doc["player"]["steamid"];
  doc["map"]["team_ct"]["name"] = "Équipe Élan";
  doc["player"]["name"] = "Ünïcode";
  doc["allplayers"][observed]["name"] = "Ünïcode";
  post(doc);
  browser_->navigate(base() + "/admin.html");
  ASSERT_TRUE(waitText("#conn", "CS2 connecté"));
  fs::path png = dir_.path() / "pick" / "Écusson.PNG";
  ASSERT_TRUE(makeDirs(png.parent_path()));
  test::writeText(png, tinyPng());
  ASSERT_TRUE(browser_->waitFor("document.querySelector('input[data-team=\"Équipe Élan\"]')"));
  browser_->setFile("input[data-team=\"Équipe Élan\"]", png);
  ASSERT_TRUE(waitText("#mediaMsg", "Image enregistrée"));
  postJson("/api/player-photo", {{"name", "Ünïcode"},
                                 {"file", "me.png"},
                                 {"data", "data:image/png;base64," + base64Encode(tinyPng())}});

  browser_->navigate(base() + "/");
  ASSERT_TRUE(waitText("#teamL .name", "Équipe Élan"));
  ASSERT_TRUE(
      browser_->waitFor("document.querySelector('#teamL .logo').classList.contains('has-logo')"));
  EXPECT_EQ(eval("document.querySelector('#teamL .logo img').naturalWidth"), 2);
  EXPECT_EQ(eval("new URL(document.querySelector('#teamL .logo img').src).pathname"),
            "/logo/equipe-elan");
  ASSERT_TRUE(browser_->waitFor(
      "document.querySelector('#observed .photo').classList.contains('has-photo')"));
  EXPECT_EQ(eval("new URL(document.querySelector('#observed .photo img').src).pathname"),
            "/photo/unicode");
  browser_->screenshot(screenshotDir() / "05b-accented-logo.png", true);
}

// An SVG uploaded as a logo or a photo, or dropped in the library, opened
// directly by any of its paths, runs no script: it cannot change the HUD's
// options. The same file served by a server without the policy does run.
TEST_F(HudPage, UploadedSvgRunsNoScriptOnTheHudsOrigin) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg'><script>"
      "document.documentElement.setAttribute('data-ran', '1');"
      "fetch('/api/options', {method: 'POST', body: JSON.stringify({pwned: true})});"
      "</script></svg>";
  const std::string data = "data:image/svg+xml;base64," + base64Encode(svg);
  postJson("/api/team-logo", {{"team", "Evil"}, {"name", "evil.svg"}, {"data", data}});
  postJson("/api/player-photo", {{"name", "Evil"}, {"file", "evil.svg"}, {"data", data}});
  ASSERT_TRUE(makeDirs(dir_.path() / "teamlib" / "Evil"));
  test::writeText(dir_.path() / "teamlib" / "Evil" / "logo.svg", svg);

  // The script runs where no policy stops it: the check below can see it.
  httplib::Server plain;
  plain.Get("/evil.svg", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(svg, "image/svg+xml");
  });
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  // Bound and listening: a connection waits in the backlog until it serves.
  std::thread serving([&] { plain.listen_after_bind(); });
  const std::string ran = "document.documentElement.getAttribute('data-ran')";
  const std::string plainOrigin = "http://127.0.0.1:" + std::to_string(plainPort);
  browser_->navigate(plainOrigin + "/evil.svg");
  EXPECT_EQ(eval(ran), "1");
  plain.stop();
  serving.join();

  for (const char* path : {"/logo/evil", "/logos/evil.svg", "/photo/evil", "/players/evil.svg",
                           "/teamlib/Evil/logo.svg"}) {
    browser_->navigate(base() + path);
    EXPECT_EQ(eval("document.documentElement.localName"), "svg") << path;
    EXPECT_TRUE(eval(ran).is_null()) << path;
  }
  // The HUD's own page still runs, and its options were never posted.
  browser_->navigate(base() + "/");
  ASSERT_TRUE(browser_->waitFor("document.getElementById('teamL') !== null"));
  EXPECT_FALSE((*hud_.options()).contains("pwned"));
  // Chromium says each blocked script on the console, and the plain server
  // has no such route: those are expected.
  std::vector<std::string> errs;
  for (auto& e : unexpectedPageErrors(browser_->errors()))
    if (e.find("sandboxed") == std::string::npos && e.find(plainOrigin) == std::string::npos)
      errs.push_back(e);
  EXPECT_TRUE(errs.empty()) << errs.front();
  browser_.reset();
}

// The radar puts each living player where the game's calibration of the map
// says, and frames the last players alive when few are left.
TEST_F(HudPage, RadarPlacesPlayersAndZoomsOnTheLastOnes) {
  options([](json& o) {
    o["radarZoom"] = false;
    o["radarSize"] = 400;
    o["radarDot"] = 24;
    o["colors"] = {{"ct", "#0000ff"}, {"t", "#ff0000"}, {"smoke", "#cdcdd2"}};
  });
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(doc);
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('radar').hidden"));
  json cal =
      json::parse(test::readText(test::fixturesDir() / "maps" / "overviews.json"))["de_mirage"];
  auto at = [&](const std::string& id) {
    std::string pos = doc["allplayers"][id]["position"];
    double x = std::stod(pos), y = std::stod(pos.substr(pos.find(',') + 1));
    double k = 400.0 / 1024.0;
    return std::pair<double, double>(
        (x - cal["pos_x"].get<double>()) / cal["scale"].get<double>() * k,
        (cal["pos_y"].get<double>() - y) / cal["scale"].get<double>() * k);
  };
  auto ring = [&](std::pair<double, double> c, bool ct) {
    return eval(radarRingScript(c, ct)).get<int>();
  };
  ASSERT_TRUE(test::eventually([&] { return ring(at("76561199031036917"), true) >= 6; }, 10s))
      << "Muminek (CT, alive) at his calibrated place";
  EXPECT_GE(ring(at("76561198895440632"), false), 6) << "Epistaxis (T, alive)";
  EXPECT_EQ(ring(at("76561198238326438"), false), 0) << "Malina is dead: no dot";
  EXPECT_EQ(eval("document.getElementById('radar').dataset.zoom"), "1.00");
  browser_->screenshot(screenshotDir() / "07-radar.png", true);

  // Two alive with a threshold of three: framed closer. Four: the whole map.
  options([](json& o) { o["radarZoomThreshold"] = 3; });
  doc["allplayers"]["76561198981246981"]["state"]["health"] = 0;
  post(doc);
  ASSERT_TRUE(browser_->waitFor("parseFloat(document.getElementById('radar').dataset.zoom) > 1"));
  EXPECT_LE(eval("parseFloat(document.getElementById('radar').dataset.zoom)").get<double>(), 2.6);
  doc["allplayers"]["76561198981246981"]["state"]["health"] = 50;
  doc["allplayers"]["76561198238326438"]["state"]["health"] = 50;
  post(doc);
  ASSERT_TRUE(browser_->waitFor("document.getElementById('radar').dataset.zoom === '1.00'"));
}

// The last player of a side is marked in a clutch; when the round ends its
// scoreboard names the round and the player whose MVP count rose.
TEST_F(HudPage, ClutchAndRoundScoreboard) {
  options([](json& o) {
    o["clutch"] = true;
    o["roundScore"] = true;
    o["roundScoreTime"] = 15;
  });
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(doc);
  // Two CT alive against Epistaxis alone.
  ASSERT_TRUE(waitText("#cardsR .card.clutch .clutchtag", "CLUTCH 1v2"));
  EXPECT_EQ(text("#cardsR .card.clutch .name"), "Epistaxis");
  EXPECT_EQ(eval("document.querySelectorAll('#cardsL .card.clutch').length"), 0);
  // One against one: only the CT is marked.
  doc["allplayers"]["76561198981246981"]["state"]["health"] = 0;
  post(doc);
  ASSERT_TRUE(waitText("#cardsL .card.clutch .clutchtag", "CLUTCH 1v1"));
  EXPECT_EQ(eval("document.querySelectorAll('#cardsR .card.clutch').length"), 0);

  // Round over: Muminek's MVP count rose although Epistaxis killed more.
  json over = doc;
  over["round"]["phase"] = "over";
  over["round"]["win_team"] = "CT";
  over["phase_countdowns"]["phase"] = "over";
  over["map"]["round"] = 10;
  over["map"]["team_ct"]["score"] = 5;
  const std::string mum = "76561199031036917", epi = "76561198895440632";
  over["allplayers"][mum]["match_stats"]["mvps"] =
      over["allplayers"][mum]["match_stats"]["mvps"].get<int>() + 1;
  over["allplayers"][epi]["state"]["round_kills"] = 4;
  post(over);
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('roundscore').hidden"));
  EXPECT_EQ(text("#roundscore .round"), "ROUND 10");
  EXPECT_EQ(text("#roundscore .rs-mvp .n"), "Muminek");
  EXPECT_EQ(eval("document.querySelectorAll('#roundscore .stable .row:not(.head)').length"), 10);
  EXPECT_EQ(eval("document.querySelectorAll('#cardsL .card.clutch, #cardsR .card.clutch').length"),
            0)
      << "no clutch once the round is over";
  browser_->screenshot(screenshotDir() / "08-round-score.png", true);
}

// The victory screen after game over, the veto screen with a decider and a
// team named with markup, and the break screen between maps.
TEST_F(HudPage, VictoryVetoAndBreakScreens) {
  const std::string evil = "<img src=x onerror=\"window.pwned=1\">";
  postJson("/api/veto", json::array({{{"action", "ban"}, {"map", "de_nuke"}, {"pickedBy", evil}},
                                     {{"action", "pick"},
                                      {"map", "de_mirage"},
                                      {"pickedBy", "Alpha"},
                                      {"score", "13-9"},
                                      {"winner", "Alpha"}},
                                     {{"action", "decider"}, {"map", "de_inferno"}}}));
  options([](json& o) {
    o["victoryScreen"] = true;
    o["victoryDelay"] = 0;
  });
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  doc["map"]["phase"] = "gameover";
  doc["map"]["team_ct"]["score"] = 13;
  doc["map"]["team_t"]["score"] = 9;
  doc["map"]["round"] = 22;
  post(doc);
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('victory').hidden"));
  EXPECT_EQ(text("#victory .v-score .num"), "13 \u2013 9");
  EXPECT_EQ(text("#victory .v-score .team.ct"), "CT") << "the winner first";
  // The MVP tile holds the best rating of the tables.
  json best = eval(
      "Math.max(...[...document.querySelectorAll('#victory .stable .row:not(.head) .c:last-child')]"
      ".map(c => parseFloat(c.textContent))).toFixed(2)");
  EXPECT_EQ(text("#victory .tile .v"), best.get<std::string>());
  browser_->screenshot(screenshotDir() / "09-victory.png", true);

  options([](json& o) {
    o["vetoScreen"] = true;
    o["vetoScreenTitle"] = "VETO";
  });
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('vetoscreen').hidden"));
  json acts = eval("[...document.querySelectorAll('#vetoscreen .act')].map(e => e.textContent)");
  EXPECT_EQ(acts, json({"BAN", "PICK", "DÉCIDEUR"}));
  EXPECT_EQ(text("#vetoscreen .vs-card.ban .by"), evil);
  EXPECT_EQ(text("#vetoscreen .vs-head .t"), "VETO");
  EXPECT_EQ(eval("document.querySelectorAll('#vetoscreen img[src=\"x\"]').length"), 0);

  // Between maps: no map, the break screen stays.
  options([](json& o) { o["breakScreen"] = true; });
  json menu = gsiFixture("cs2-player-01-main-menu.json");
  menu.erase("map");
  post(menu);
  ASSERT_TRUE(browser_->waitFor("document.getElementById('hud').hidden"));
  EXPECT_FALSE(eval("document.getElementById('breakscreen').hidden").get<bool>());
  EXPECT_TRUE(eval("document.getElementById('wait').hidden").get<bool>());
  json maps =
      eval("[...document.querySelectorAll('#breakscreen .vmap .m')].map(e => e.textContent)");
  EXPECT_EQ(maps, json({"Mirage", "Inferno"})) << "bans are left out";
  EXPECT_TRUE(eval("window.pwned === undefined").get<bool>());
}

// With ?preview the page shows a sample match and its scenes while the game
// sends nothing; a real post takes its place at once.
TEST_F(HudPage, PreviewShowsASampleMatchUntilTheGameSpeaks) {
  browser_->navigate(base() + "/?preview");
  ASSERT_TRUE(waitText("#teamL .name", "Brivo Nord"));
  EXPECT_EQ(eval("document.querySelectorAll('.card').length"), 10);
  EXPECT_FALSE(eval("document.getElementById('scenes').hidden").get<bool>());
  eval("document.querySelector('#scenes [data-scene=bomb]').click()");
  ASSERT_TRUE(waitText("#bombLabel", "BOMBE POSÉE"));
  eval("document.querySelector('#scenes [data-scene=buy]').click()");
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('util').hidden"));
  EXPECT_EQ(text("#util .side.left .u.bonus"), "+$1900 ") << "one loss: 1400 + 500";
  browser_->screenshot(screenshotDir() / "11-preview-buy.png", true);

  post(gsiFixture("csgo-observer-14-allplayers-bomb-carried.json"));
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 10"));
  EXPECT_EQ(text("#teamL .name"), "CT");
  EXPECT_TRUE(eval("document.getElementById('scenes').hidden").get<bool>());
}

// The admin page: an option typed there reaches the server and the preview
// of the HUD; a logo picked there is uploaded and shown; a picture too large
// for the route is refused before sending; names from the game are text.
TEST_F(HudPage, AdminEditsOptionsAndMedia) {
  const std::string evil = "<img src=x onerror=\"window.pwned=1\">";
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  doc["allplayers"]["76561198895440632"]["name"] = evil;
  post(doc);
  browser_->navigate(base() + "/admin.html");
  ASSERT_TRUE(waitText("#conn", "CS2 connecté"));
  json names = eval("[...document.querySelectorAll('li.player')].map(e => e.textContent)");
  EXPECT_NE(std::find(names.begin(), names.end(), json(evil)), names.end()) << names.dump();
  EXPECT_EQ(eval("document.querySelectorAll('#teams img[src=\"x\"]').length"), 0);

  eval(R"((() => { const i = document.getElementById('opt-teamCtName');
                   i.focus(); i.value = 'Alpha'; i.dispatchEvent(new Event('input')); })())");
  ASSERT_TRUE(
      test::eventually([&] { return (*hud_.options()).value("teamCtName", "") == "Alpha"; }, 10s));
  EXPECT_EQ((*hud_.options())["radarSize"], hudDefaultOptions()["radarSize"])
      << "the other options are sent as they were";
  ASSERT_TRUE(browser_->waitFor(
      "document.getElementById('preview').contentDocument.querySelector('#teamL .name')"
      ".textContent === 'Alpha'"));

  // A logo for Alpha, picked in the page.
  fs::path png = dir_.path() / "pick" / "Logo.PNG";
  ASSERT_TRUE(makeDirs(png.parent_path()));
  test::writeText(png, tinyPng());
  ASSERT_TRUE(browser_->waitFor("document.querySelector('input[data-team=\"Alpha\"]')"));
  browser_->setFile("input[data-team=\"Alpha\"]", png);
  ASSERT_TRUE(waitText("#mediaMsg", "Image enregistrée"));
  EXPECT_EQ(test::readText(dir_.path() / "logos" / "alpha.png"), tinyPng());
  ASSERT_TRUE(browser_->waitFor(
      "document.getElementById('preview').contentDocument.querySelector('#teamL .logo')"
      ".classList.contains('has-logo')"));

  // Seven megabytes are more than the route takes once in Base64.
  fs::path big = dir_.path() / "pick" / "big.png";
  test::writeText(big, std::string(7u << 20, 'x'));
  browser_->setFile("input[data-team=\"Alpha\"]", big);
  ASSERT_TRUE(browser_->waitFor(
      "document.getElementById('mediaMsg').textContent.startsWith('Fichier trop lourd')"));
  EXPECT_EQ(test::readText(dir_.path() / "logos" / "alpha.png"), tinyPng());
  browser_->screenshot(screenshotDir() / "06-admin.png");
  EXPECT_TRUE(eval("window.pwned === undefined").get<bool>());
}

// The live panel of the admin page on a real post without any picture: every
// player and the named team show a visible picture button, and clicking it
// opens the picture menu for that name.
TEST_F(HudPage, AdminOffersAPictureForAnyone) {
  options([](json& o) { o["teamCtName"] = "Alpha"; });
  post(gsiFixture("csgo-observer-14-allplayers-bomb-carried.json"));
  browser_->navigate(base() + "/admin.html");
  ASSERT_TRUE(waitText("#conn", "CS2 connecté"));
  // Each picture has failed its request (and the Steam one) when it shows as empty.
  ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('li.player .pic.empty').length === 10"));
  ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('.team .pic.empty').length === 2"));
  json seen = eval(R"([...document.querySelectorAll('#teams .pic')].map(b => {
      const r = b.getBoundingClientRect(), cs = getComputedStyle(b);
      return cs.visibility === 'visible' && cs.display !== 'none' && r.width >= 24 && r.height >= 24;
    }))");
  ASSERT_EQ(seen.size(), 12u);
  for (const auto& v : seen) EXPECT_TRUE(v.get<bool>()) << seen.dump();

  struct Case {
    std::string button, name;
  };
  for (const Case& c : {Case{"[...document.querySelectorAll('li.player')].find(l => l.textContent "
                             "=== '♧♛𝐋𝔼Ǻ𝕄♛♧')"
                             ".querySelector('.pic')",
                             "♧♛𝐋𝔼Ǻ𝕄♛♧"},
                        Case{"[...document.querySelectorAll('.team')].find(t => t.querySelector("
                             "'.name').textContent === 'Alpha').querySelector('.pic')",
                             "Alpha"}}) {
    eval("document.getElementById('menu').hidden = true");
    eval("(" + c.button + ").click()");
    ASSERT_TRUE(browser_->waitFor("!document.getElementById('menu').hidden")) << c.name;
    EXPECT_EQ(text("#menu strong"), c.name);
    EXPECT_EQ(eval("document.querySelectorAll('#menu input[type=file]').length"), 1);
  }
  // The bare side has no name to give a logo to.
  EXPECT_TRUE(eval("[...document.querySelectorAll('.team')].find(t => t.querySelector('.name')"
                   ".textContent === 'T').querySelector('.pic').disabled")
                  .get<bool>());
  browser_->screenshot(screenshotDir() / "12-admin-pictures.png");
}

// The admin page's veto editor sends only the steps with a map, the series
// steppers count the wins of the team shown, and the ADR and Entry screens
// exclude each other; each change confirms it reached the HUD.
TEST_F(HudPage, AdminVetoSeriesAndScreens) {
  options([](json& o) {
    o["teamCtName"] = "Alpha";
    o["teamTName"] = "Bravo";
  });
  post(gsiFixture("csgo-observer-14-allplayers-bomb-carried.json"));
  browser_->navigate(base() + "/admin.html");
  ASSERT_TRUE(waitText("#conn", "CS2 connecté"));

  eval(R"((() => {
    const row = (i) => document.querySelector('#vetoSteps .veto[data-step="' + i + '"]');
    const set = (i, f, v) => { const e = row(i).querySelector('[data-f="' + f + '"]');
                               e.value = v; e.dispatchEvent(new Event('change')); };
    set(0, 'action', 'ban'); set(0, 'map', 'de_nuke'); set(0, 'pickedBy', 'Alpha');
    set(2, 'action', 'pick'); set(2, 'map', 'de_mirage'); set(2, 'pickedBy', 'Bravo');
    set(2, 'score', '13-9'); set(2, 'winner', 'Bravo');
    document.getElementById('vetoSend').click(); })())");
  ASSERT_TRUE(test::eventually([&] { return hud_.settings().snapshot().veto.size() == 2; }, 10s));
  json veto = hud_.settings().snapshot().veto;
  EXPECT_EQ(veto[0]["map"], "de_nuke");
  EXPECT_EQ(veto[1]["pickedBy"], "Bravo");
  EXPECT_EQ(veto[1]["winner"], "Bravo");
  ASSERT_TRUE(waitText("#sent", "Envoyé au HUD ✓"));

  // Best of three, one win for Bravo (shown on the T side).
  eval(R"((() => { const b = document.getElementById('bo'); b.value = '3';
                   b.dispatchEvent(new Event('change')); })())");
  ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#wins .stepper').length === 2"));
  eval("document.querySelectorAll('#wins .stepper')[1].querySelectorAll('button')[1].click()");
  ASSERT_TRUE(test::eventually(
      [&] {
        json sm = hud_.settings().snapshot().series;
        return sm.is_object() && sm.value("bestOf", 0) == 3 && sm["wins"].value("Bravo", 0) == 1;
      },
      10s));
  // The HUD's top bar fills one of Bravo's two pips.
  ASSERT_TRUE(
      browser_->waitFor("document.getElementById('preview').contentDocument"
                        ".querySelectorAll('#teamR .pips i.on').length === 1"));

  // ADR on, then Entry on: ADR goes off.
  eval("document.querySelector('[data-switch=adrScreen]').click()");
  ASSERT_TRUE(test::eventually([&] { return (*hud_.options()).value("adrScreen", false); }, 10s));
  eval("document.querySelector('[data-switch=entryScreen]').click()");
  ASSERT_TRUE(test::eventually(
      [&] {
        auto o = hud_.options();
        return o->value("entryScreen", false) && !o->value("adrScreen", true);
      },
      10s));
  ASSERT_TRUE(
      browser_->waitFor("document.getElementById('preview').contentDocument"
                        ".querySelector('#results .title').textContent === 'ENTRY %'"));
  browser_->screenshot(screenshotDir() / "10-admin-veto.png");
}

// Sizes, places and looks the options give the page, one case a row: each
// element is measured with the options it is compared against, then with the
// one option changed (posted to the server like the admin page does), and
// must have moved or grown as asked, from the edge it hangs from, without
// leaving the 1920x1080 screen.
TEST_F(HudPage, SizesAndPlacesFollowTheOptions) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(doc);
  ASSERT_TRUE(waitText("#roundNo", "MANCHE 10"));

  using Edit = std::function<void(json&)>;
  struct Case {
    const char* name;
    Edit base;           // the options both measures share
    Edit change;         // the one option under test
    const char* target;  // the element measured
    // Expected change: factor on the height (0: none asked) and shift of the
    // left and top edges in pixels; the anchored edges stay put.
    double scale;
    int dx, dy;
    const char* anchor;  // "left-bottom", "right-bottom", "left-top", "right-top", "center-top", ""
  };
  const Edit none = [](json&) {};
  const Edit vertical = [](json& o) { o["layout"] = "vertical"; };
  const Edit always = [](json& o) {
    o["utilHide"] = 0;
    o["ecoHide"] = 0;
  };
  // The kill feed first, while its one row lasts (7 seconds).
  const std::vector<Case> cases = {
      {"kill feed 70", none, [](json& o) { o["killfeedSize"] = 70; }, "#killfeed", 70.0 / 155, 0, 0,
       "right-top"},
      {"kill feed 160", none, [](json& o) { o["killfeedSize"] = 160; }, "#killfeed", 160.0 / 155, 0,
       0, "right-top"},
      {"kill feed lowered", none, [](json& o) { o["killfeedTop"] = 300; }, "#killfeed", 0, 0, 268,
       ""},
      {"cards bottom bar 160", none, [](json& o) { o["cardsSize"] = 160; }, "#cardsL", 1.6, 0, 0,
       "left-bottom"},
      {"cards bottom bar 70", none, [](json& o) { o["cardsSize"] = 70; }, "#cardsR", 0.7, 0, 0,
       "right-bottom"},
      {"cards columns 160", vertical, [](json& o) { o["cardsSize"] = 160; }, "#cardsR", 1.6, 0, 0,
       "right-top"},
      {"top bar 150", none, [](json& o) { o["topbarSize"] = 150; }, "#topbar", 1.5, 0, 0,
       "center-top"},
      {"top bar 60", none, [](json& o) { o["topbarSize"] = 60; }, "#topbar", 0.6, 0, 0,
       "center-top"},
      {"top bar lowered", none, [](json& o) { o["scoreTop"] = 200; }, "#topbar", 0, 0, 200, ""},
      {"alive counter moved", none,
       [](json& o) {
         o["aliveTop"] = 400;
         o["aliveX"] = -300;
       },
       "#alive", 0, -300, 288, ""},
      {"utility row moved", always,
       [](json& o) {
         o["utilX"] = 100;
         o["utilY"] = -100;
       },
       "#util .side.left .row.utility", 0, 100, -52, ""},
      {"utility row mirrored on the right", always, [](json& o) { o["utilX"] = 100; },
       "#util .side.right .row.utility", 0, -100, 0, ""},
      {"economy row moved", always,
       [](json& o) {
         o["ecoX"] = 40;
         o["ecoY"] = 0;
       },
       "#util .side.left .row.eco", 0, 40, 42, ""},
  };

  // Left, top, right, bottom of the first element matching.
  auto box = [&](const std::string& sel) {
    return eval("(() => { const r = document.querySelector(" + json(sel).dump() +
                ").getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; })()");
  };
  int serial = 0;
  // Options posted and seen by the page (the marker travels in `mvp`, which
  // only the break screen reads).
  auto apply = [&](const Edit& a, const Edit& b) {
    const std::string mark = "case-" + std::to_string(++serial);
    options([&](json& o) {
      a(o);
      b(o);
      o["mvp"] = mark;
    });
    return browser_->waitFor("brivoHudTest.payload().options.mvp === '" + mark + "'");
  };
  // A kill in the feed so that it has a size.
  json killed = doc;
  const std::string killer = "76561199031036917", victim = "76561198895440632";
  killed["allplayers"][killer]["match_stats"]["kills"] = 12;
  killed["allplayers"][victim]["match_stats"]["deaths"] =
      killed["allplayers"][victim]["match_stats"]["deaths"].get<int>() + 1;
  killed["allplayers"][victim]["state"]["health"] = 0;
  post(killed);
  ASSERT_TRUE(browser_->waitFor("document.querySelectorAll('#killfeed .kill').length === 1"));
  auto style = [&](const std::string& sel, const std::string& prop) {
    return eval("getComputedStyle(document.querySelector(" + json(sel).dump() + "))." + prop)
        .get<std::string>();
  };
  ASSERT_TRUE(apply(none, [](json& o) {
    o["killfeedBgColor"] = "#FF0000";
    o["killfeedBgOpacity"] = 50;
  }));
  EXPECT_EQ(style("#killfeed .kill", "backgroundColor"), "rgba(255, 0, 0, 0.5)");
  const std::string feedRows = "document.querySelectorAll('#killfeed .kill').length";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool feed = std::string(c.target) == "#killfeed";
    ASSERT_TRUE(apply(c.base, none));
    json before = box(c.target);
    if (feed) ASSERT_EQ(eval(feedRows), 1) << "the row left before it was measured";
    ASSERT_TRUE(apply(c.base, c.change));
    json after = box(c.target);
    if (feed) ASSERT_EQ(eval(feedRows), 1) << "the row left before it was measured";
    const double l0 = before[0], t0 = before[1], r0 = before[2], b0 = before[3];
    const double l1 = after[0], t1 = after[1], r1 = after[2], b1 = after[3];
    EXPECT_GT(r1 - l1, 0) << after;
    EXPECT_GE(l1, 0) << after;
    EXPECT_GE(t1, 0) << after;
    EXPECT_LE(r1, 1920) << after;
    EXPECT_LE(b1, 1080) << after;
    if (c.scale > 0) {
      EXPECT_NEAR((b1 - t1) / (b0 - t0), c.scale, 0.03) << before << " -> " << after;
      const std::string a = c.anchor;
      if (a.find("left") != std::string::npos) EXPECT_NEAR(l1, l0, 1);
      if (a.find("right") != std::string::npos) EXPECT_NEAR(r1, r0, 1);
      if (a.find("top") != std::string::npos) EXPECT_NEAR(t1, t0, 1);
      if (a.find("bottom") != std::string::npos) EXPECT_NEAR(b1, b0, 1);
      if (a.find("center") != std::string::npos) EXPECT_NEAR(l1 + r1, l0 + r0, 2);
    } else {
      EXPECT_NEAR(l1 - l0, c.dx, 1) << before << " -> " << after;
      EXPECT_NEAR(t1 - t0, c.dy, 1) << before << " -> " << after;
      EXPECT_NEAR(r1 - l1, r0 - l0, 1) << "same width";
    }
  }

  // The bottom bar at its largest keeps each side in its half of the screen
  // and the observed player's panel rises above it; a larger top bar keeps
  // the alive counter under its clock.
  ASSERT_TRUE(apply(none, [](json& o) {
    o["cardsSize"] = 160;
    o["topbarSize"] = 150;
  }));
  EXPECT_LE(box("#cardsL")[2].get<double>(), 960);
  EXPECT_GE(box("#cardsR")[0].get<double>(), 960);
  EXPECT_LE(box("#observed")[3].get<double>(), box("#cardsL")[1].get<double>());
  EXPECT_GE(box("#alive")[1].get<double>(), box("#center")[3].get<double>());

  // Looks: logo shapes, the observed player's panel (width, one line,
  // without picture).
  ASSERT_TRUE(apply(none, [](json& o) { o["logoSquare"] = false; }));
  EXPECT_EQ(style("#teamL .logo .mono", "borderRadius"), "50%");
  ASSERT_TRUE(apply(none, [](json& o) { o["logoSquare"] = true; }));
  EXPECT_EQ(style("#teamL .logo .mono", "borderRadius"), "6px");
  ASSERT_TRUE(apply(none, [](json& o) { o["specWidth"] = 900; }));
  EXPECT_NEAR((box("#observed")[2].get<double>() - box("#observed")[0].get<double>()), 900, 1);
  ASSERT_TRUE(apply(none, [](json& o) { o["specLayout"] = "inline"; }));
  EXPECT_NEAR(box("#observed")[3].get<double>() - box("#observed")[1].get<double>(), 68, 1)
      << "one line: 64 pixels and the side's 4 pixel rule";
  ASSERT_TRUE(apply(none, [](json& o) { o["photos"] = false; }));
  EXPECT_EQ(style("#observed .photo", "display"), "none");
  EXPECT_EQ(text("#observed .name"), "Epistaxis") << "the text stays";

  // A large HUD, kept for the eye.
  ASSERT_TRUE(apply(none, [](json& o) {
    o["cardsSize"] = 160;
    o["topbarSize"] = 150;
    o["killfeedSize"] = 160;
    o["logoSquare"] = false;
    o["utilHide"] = 0;
    o["ecoHide"] = 0;
  }));
  browser_->screenshot(screenshotDir() / "11-large-sizes.png", true);
}

}  // namespace
}  // namespace brivo::hud
