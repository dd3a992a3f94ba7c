// The HUD's own artwork in headless Chromium at 1920x1080, through the real
// HUD server: every weapon icon is served and draws something, the kill feed,
// the cards and the observed player show the icons of their weapons, the four
// column styles lay cards out differently and the admin page switches them
// live. Screenshots land in hud_screenshots/ beside the test binary.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/files.h"
#include "page_support.h"
#include "support/testsupport.h"

namespace brivo::hud {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Browser;
using namespace std::chrono_literals;

// The icon names of every weapon the demo reader reports, in its type order.
const char* kWeaponIcons[] = {
    "hkp2000",  "glock",        "p250",     "deagle",   "fiveseven",  "elite",     "tec9",
    "cz75a",    "usp_silencer", "revolver", "mp7",      "mp9",        "bizon",     "mac10",
    "ump45",    "p90",          "mp5sd",    "sawedoff", "nova",       "mag7",      "xm1014",
    "m249",     "negev",        "galilar",  "famas",    "ak47",       "m4a1",      "m4a1_silencer",
    "ssg08",    "sg556",        "aug",      "awp",      "scar20",     "g3sg1",     "taser",
    "c4",       "knife",        "decoy",    "molotov",  "incgrenade", "flashbang", "smokegrenade",
    "hegrenade"};
const char* kGlyphs[] = {"armor",  "helmet", "health",   "kills", "assists", "skull",
                         "defuse", "blind",  "headshot", "bomb",  "smoke",   "fire"};

class HudArtwork : public HudPageTest {
 protected:
  bool waitFor(const std::string& js) { return browser_->waitFor(js); }
};

// Every weapon of the demo's table and every glyph the pages use is a file
// the server gives as SVG, which the browser parses as SVG and draws: a
// picture with a fair share of painted pixels, tinted by its colour. No two
// weapons share a drawing.
TEST_F(HudArtwork, EveryIconIsServedAndDraws) {
  json names = json::array();
  for (auto* n : kWeaponIcons) names.push_back(n);
  for (auto* n : kGlyphs) names.push_back(n);
  httplib::Client c("127.0.0.1", port_);
  std::set<std::string> bodies;
  for (auto* n : kWeaponIcons) {
    auto r = c.Get(std::string("/icons/") + n + ".svg");
    ASSERT_TRUE(r) << n;
    ASSERT_EQ(r->status, 200) << n;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("image/svg+xml", 0), 0u) << n;
    bodies.insert(r->body);
  }
  EXPECT_EQ(bodies.size(), std::size(kWeaponIcons)) << "each weapon has a drawing of its own";

  // Parsed, then drawn red on a canvas: the share of red pixels tells an
  // empty or broken picture from a real one.
  json bad = eval(R"((async (names) => {
    const out = [];
    for (const n of names) {
      const t = await (await fetch('icons/' + n + '.svg')).text();
      const doc = new DOMParser().parseFromString(t, 'image/svg+xml');
      const svg = doc.documentElement;
      if (svg.localName !== 'svg' || doc.querySelector('parsererror') || !svg.getAttribute('viewBox') ||
          svg.getAttribute('fill') !== 'currentColor') { out.push(n + ': not a tintable svg'); continue; }
      svg.setAttribute('color', '#ff0000');
      const img = new Image();
      img.src = 'data:image/svg+xml,' + encodeURIComponent(new XMLSerializer().serializeToString(svg));
      await img.decode();
      const h = 48, w = Math.round(h * img.naturalWidth / img.naturalHeight);
      const cv = document.createElement('canvas'); cv.width = w; cv.height = h;
      const x = cv.getContext('2d'); x.drawImage(img, 0, 0, w, h);
      const px = x.getImageData(0, 0, w, h).data;
      let red = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 128 && px[i] > 200 && px[i + 1] < 60) red++;
      const share = red / (w * h);
      if (!(share > 0.04 && share < 0.9)) out.push(n + ': painted share ' + share.toFixed(3));
    }
    return out; }))" +
                  std::string("(") + names.dump() + ")");
  EXPECT_EQ(bad, json::array()) << bad.dump();
}

// A kill with a headshot by a blinded killer on a victim in smoke: the feed
// shows the killer's weapon, the headshot, blind and smoke glyphs as inline
// pictures in the text's colour; the cards and the observed player show
// their weapons, grenades and armour as icons.
TEST_F(HudArtwork, FeedCardsAndObservedPlayerShowIcons) {
  json a = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(a);
  ASSERT_TRUE(waitFor("document.querySelectorAll('.card').length === 10"));
  const std::string killer = "76561199031036917", victim = "76561198895440632";
  json b = a;
  b["allplayers"][killer]["match_stats"]["kills"] =
      b["allplayers"][killer]["match_stats"]["kills"].get<int>() + 1;
  b["allplayers"][killer]["state"]["round_killhs"] =
      b["allplayers"][killer]["state"]["round_killhs"].get<int>() + 1;
  b["allplayers"][killer]["state"]["flashed"] = 200;
  b["allplayers"][victim]["match_stats"]["deaths"] =
      b["allplayers"][victim]["match_stats"]["deaths"].get<int>() + 1;
  b["allplayers"][victim]["state"]["health"] = 0;
  b["allplayers"][victim]["state"]["smoked"] = 180;
  post(b);
  // What a glyph box holds: its name, and the size and fill of its drawing.
  auto drawn = [&](const std::string& sel) {
    return eval("(() => { const b = document.querySelector(" + json(sel).dump() +
                "); const s = b && b.querySelector('svg'); if (!s) return null;"
                " const r = s.getBoundingClientRect(), cs = getComputedStyle(s);"
                " return { icon: b.dataset.icon, w: Math.round(r.width), h: Math.round(r.height),"
                " tinted: cs.fill === getComputedStyle(b).color }; })()");
  };
  ASSERT_TRUE(waitFor("!!document.querySelector('#killfeed .kill .weapon .ico svg')"));
  json weapon = drawn("#killfeed .kill .weapon .ico");
  EXPECT_EQ(weapon["icon"], "m4a1_silencer");
  EXPECT_GT(weapon["w"].get<int>(), 2 * weapon["h"].get<int>()) << "a rifle is long: " << weapon;
  EXPECT_GE(weapon["h"].get<int>(), 16);
  EXPECT_TRUE(weapon["tinted"].get<bool>()) << weapon;
  EXPECT_EQ(drawn("#killfeed .kill .mark.hs .ico")["icon"], "headshot");
  EXPECT_EQ(drawn("#killfeed .kill .mark.blind .ico")["icon"], "blind");
  EXPECT_EQ(drawn("#killfeed .kill .mark.smoke .ico")["icon"], "smoke");
  EXPECT_EQ(
      eval("getComputedStyle(document.querySelector('#killfeed .kill .weapon .lbl')).clipPath"),
      "inset(50%)")
      << "the name stays as text for readers, the picture shows";

  json card = drawn("[data-steamid='" + killer + "'] .weapon .ico");
  EXPECT_EQ(card["icon"], "m4a1_silencer");
  EXPECT_GT(card["w"].get<int>(), 0);
  const std::string cardSel = json("[data-steamid='" + killer + "']").dump();
  EXPECT_EQ(eval("[...document.querySelector(" + cardSel +
                 ").querySelectorAll('.gear .ico')].every(b => b.querySelector('svg') && "
                 "b.querySelector('svg').getBoundingClientRect().width > 0)"),
            true);
  EXPECT_GE(eval("document.querySelector(" + cardSel + ").querySelectorAll('.gear .ico').length")
                .get<int>(),
            1);
  EXPECT_EQ(
      eval("document.querySelector(" + cardSel + ").querySelector('.armor .ico').dataset.icon"),
      "helmet");
  // The observed player (Epistaxis) holds the bomb.
  ASSERT_TRUE(waitFor("!!document.querySelector('#observed .weapon .ico svg')"));
  EXPECT_EQ(drawn("#observed .weapon .ico")["icon"], "c4");
  EXPECT_EQ(drawn("#observed .hp .ico")["icon"], "health");
  EXPECT_EQ(eval("document.querySelectorAll('#cardsL img, #cardsR img').length"), 0)
      << "icons are inline pictures, no outside address in the cards";
  browser_->screenshot(screenshotDir() / "artwork-icons.png", true);
}

// The four column styles each lay a card out in their own way (where the
// health, the name, the weapon and the money sit, the card's height and
// shape), mirrored on the right column; the admin page's thumbnails switch
// the style of the HUD, and of its preview, live.
TEST_F(HudArtwork, FourCardStylesDifferAndSwitchLive) {
  post(gsiFixture("csgo-observer-14-allplayers-bomb-carried.json"));
  ASSERT_TRUE(waitFor("document.querySelectorAll('.card').length === 10"));
  const std::string layout = R"((() => {
    const card = document.querySelector('#cardsL .card:not(.dead)'), c = card.getBoundingClientRect();
    const at = (s) => { const r = card.querySelector(s).getBoundingClientRect();
      return [Math.round(r.left - c.left), Math.round(r.top - c.top), Math.round(r.width), Math.round(r.height)]; };
    const cs = getComputedStyle(card);
    const right = document.querySelector('#cardsR .card:not(.dead)'), rr = right.getBoundingClientRect();
    const hpR = right.querySelector('.hp').getBoundingClientRect(), nameR = right.querySelector('.name').getBoundingClientRect();
    const hpL = card.querySelector('.hp').getBoundingClientRect(), nameL = card.querySelector('.name').getBoundingClientRect();
    return { hp: at('.hp'), name: at('.name'), weapon: at('.weapon'), money: at('.money'),
             height: Math.round(c.height), radius: cs.borderTopLeftRadius, clip: cs.clipPath,
             background: cs.backgroundColor, nameFont: getComputedStyle(card.querySelector('.name')).fontFamily,
             mirrored: (hpL.left < nameL.left) === (hpR.right > nameR.right) };
  })())";
  std::set<std::string> seen;
  std::set<std::string> hpPlaces;
  for (const char* style : {"iem", "esl", "blast", "pgl"}) {
    options([&](json& o) {
      o["layout"] = "vertical";
      o["cardStyle"] = style;
    });
    ASSERT_TRUE(waitFor(
        std::string("document.getElementById('cardsL').classList.contains('style-") + style + "')"))
        << style;
    json l = eval(layout);
    EXPECT_TRUE(l["mirrored"].get<bool>()) << style << ": the right column mirrors the left";
    l.erase("mirrored");
    seen.insert(l.dump());
    hpPlaces.insert(l["hp"].dump());
    browser_->screenshot(screenshotDir() / (std::string("artwork-cards-") + style + ".png"), true);
  }
  EXPECT_EQ(seen.size(), 4u) << "four different layouts";
  EXPECT_EQ(hpPlaces.size(), 4u) << "the health sits in a different place in each style";

  options([](json& o) {
    o["layout"] = "vertical";
    o["cardStyle"] = "pgl";
  });
  ASSERT_TRUE(waitFor("document.getElementById('cardsL').classList.contains('style-pgl')"));

  // The admin page: every thumbnail is a picture that loads; a click on
  // IEM's sets the option and the HUD and the preview follow.
  std::unique_ptr<Browser> admin = std::make_unique<Browser>();
  admin->navigate(base() + "/admin.html");
  ASSERT_TRUE(admin->waitFor("document.querySelectorAll('.thumb img').length === 20"));
  ASSERT_TRUE(admin->waitFor(
      "[...document.querySelectorAll('.thumb img')].every(i => i.complete && i.naturalWidth > 0)"));
  ASSERT_TRUE(
      admin->waitFor("document.querySelector('[data-thumbs=cardStyle] .thumb.on') !== null"));
  EXPECT_EQ(
      admin->eval("document.querySelector('[data-thumbs=cardStyle] .thumb.on').dataset.value"),
      "pgl");
  admin->eval("document.querySelector('[data-thumbs=cardStyle] [data-value=iem]').click()");
  ASSERT_TRUE(
      test::eventually([&] { return (*hud_.options()).value("cardStyle", "") == "iem"; }, 10s));
  ASSERT_TRUE(waitFor("document.getElementById('cardsL').classList.contains('style-iem')"));
  ASSERT_TRUE(
      admin->waitFor("document.getElementById('preview').contentDocument.querySelector('#cardsL."
                     "style-iem') !== null"));
  EXPECT_EQ(
      admin->eval("document.querySelector('[data-thumbs=cardStyle] .thumb.on').dataset.value"),
      "iem");
  admin->screenshot(screenshotDir() / "artwork-admin.png");
  std::vector<std::string> errs = unexpectedPageErrors(admin->errors());
  EXPECT_TRUE(errs.empty()) << errs.front();
}

// The observed player's portrait follows portraitSource: the side's
// character, or the team's logo (a sample team's shipped logo here).
TEST_F(HudArtwork, PortraitFromSkinOrLogo) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  doc["map"]["team_t"]["name"] = "Brivo Sud";
  options([](json& o) { o["portraitSource"] = "skin"; });
  post(doc);
  ASSERT_TRUE(
      waitFor("document.querySelector('#observed .photo').classList.contains('has-photo')"));
  EXPECT_EQ(eval("new URL(document.querySelector('#observed .photo img').src).pathname"),
            "/skins/hudterro.png");
  EXPECT_EQ(eval("document.querySelector('#observed .photo img').naturalWidth"), 256);
  options([](json& o) { o["portraitSource"] = "logo"; });
  ASSERT_TRUE(
      waitFor("new URL(document.querySelector('#observed .photo img').src).pathname === "
              "'/logo/brivo-sud'"));
  ASSERT_TRUE(
      waitFor("document.querySelector('#observed .photo').classList.contains('has-photo')"));
  EXPECT_GT(eval("document.querySelector('#observed .photo img').naturalWidth").get<int>(), 0);
  browser_->screenshot(screenshotDir() / "artwork-portrait.png", true);
}

// The six radar markers drawn around a player's calibrated place: each is a
// pattern of its own (side colour, outline, white), read from the canvas; the
// arrow turns with the view direction, the square does not.
TEST_F(HudArtwork, SixRadarMarkersDifferOnTheCanvas) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  const std::string mum = "76561199031036917";  // CT, alive
  json cal =
      json::parse(test::readText(test::fixturesDir() / "maps" / "overviews.json"))["de_mirage"];
  std::string pos = doc["allplayers"][mum]["position"];
  const double k = 400.0 / 1024.0, wx = std::stod(pos),
               wy = std::stod(pos.substr(pos.find(',') + 1));
  const int cx = static_cast<int>(
                std::lround((wx - cal["pos_x"].get<double>()) / cal["scale"].get<double>() * k)),
            cy = static_cast<int>(
                std::lround((cal["pos_y"].get<double>() - wy) / cal["scale"].get<double>() * k));
  // A 61x61 patch around the player as one letter a pixel: b the CT colour,
  // c the CT colour seen through (the cone), k the dark outline or number,
  // w white, . anything else.
  const std::string patch =
      "(() => { const x = document.querySelector('#radar canvas').getContext('2d');"
      " const p = x.getImageData(" +
      std::to_string(cx - 30) + ", " + std::to_string(cy - 30) +
      ", 61, 61).data; let s = '';"
      " for (let i = 0; i < p.length; i += 4) { const [r, g, b, a] = [p[i], p[i+1], p[i+2], "
      "p[i+3]];"
      " s += a < 200 ? (a > 100 && b > 90 && b > r + 60 ? 'c' : '.') : b > 200 && r < 100 && g < "
      "100"
      " ? 'b' : r < 40 && g < 40 && b < 40 ? 'k' : r > 220 && g > 220 && b > 220 ? 'w' : '.'; }"
      " return s; })()";
  auto marker = [&](const std::string& m) {
    options([&](json& o) {
      o["radarZoom"] = false;
      o["radarSize"] = 400;
      o["radarDot"] = 24;
      o["radarMarker"] = m;
      o["colors"] = {{"ct", "#0000ff"}, {"t", "#ff0000"}, {"smoke", "#cdcdd2"}};
    });
    EXPECT_TRUE(waitFor("brivoHudTest.payload().options.radarMarker === '" + m + "'")) << m;
    // Drawn again at the next tick at the latest.
    std::string a, b = eval(patch).get<std::string>();
    do {
      a = b;
      browser_->eval("new Promise(r => setTimeout(r, 120))");
      b = eval(patch).get<std::string>();
    } while (a != b);
    return b;
  };
  auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  auto distance = [](const std::string& a, const std::string& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
  };
  post(doc);
  ASSERT_TRUE(waitFor("!document.getElementById('radar').hidden"));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const char* m : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
    std::string s = marker(m);
    ASSERT_EQ(s.size(), 61u * 61u);
    EXPECT_GT(count(s, 'b'), 150) << m << ": the marker is drawn in the side's colour";
    EXPECT_GT(count(s, 'k') + count(s, 'w'), 10) << m << ": its number or outline shows";
    for (auto& [other, t] : seen)
      EXPECT_GT(distance(s, t), 60u) << m << " and " << other << " look alike";
    seen.emplace_back(m, s);
    browser_->screenshot(screenshotDir() / (std::string("artwork-radar-") + m + ".png"), true);
  }
  // The view cone with every marker but the arrow, p2's the longest.
  for (size_t i : {0u, 1u, 2u, 4u, 5u})
    EXPECT_GT(count(seen[i].second, 'c'), 100) << seen[i].first << " shows the view cone";
  EXPECT_LT(count(seen[3].second, 'c'), 20) << "the arrow needs no cone";
  EXPECT_GT(count(seen[1].second, 'c'), count(seen[0].second, 'c') + 100) << "p2's is the long one";
  EXPECT_GT(count(seen[2].second, 'w'), 5) << "the ring's number is white";

  // Looking the other way turns the arrow, and the square's cone but not the
  // square itself.
  json back = doc;
  back["allplayers"][mum]["forward"] = "0.98, 0.16, 0.13";
  for (const char* m : {"p4", "p5"}) {
    std::string before = marker(m);
    post(back);
    ASSERT_TRUE(
        waitFor("brivoHudTest.payload().allplayers['" + mum + "'].forward.startsWith('0.98')"));
    std::string after = marker(m);
    EXPECT_GT(distance(before, after), 60u) << m << " follows the view";
    if (std::string(m) == "p5") {
      // The square itself (its side-colour pixels) stays where it was.
      auto square = [](const std::string& s) {
        std::string out;
        for (char c : s) out += c == 'b' ? 'b' : '.';
        return out;
      };
      EXPECT_EQ(square(before), square(after)) << "the square has no heading";
    }
    post(doc);
    ASSERT_TRUE(
        waitFor("brivoHudTest.payload().allplayers['" + mum + "'].forward.startsWith('-0.98')"));
  }
}

// The three top bars and the two header sizes lay the names, scores and
// clock out in six different ways, switched live by the options and never
// touched by a payload; the scores and the clock stay text on top.
TEST_F(HudArtwork, TopBarsAndHeadersDifferAndSwitchLive) {
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  post(doc);
  ASSERT_TRUE(waitFor("!document.getElementById('hud').hidden"));
  const std::string layout = R"((() => {
    const box = (e) => { const r = e.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
    // Shown on top: the element drawn at the middle of the box is it or inside it.
    const onTop = (e) => { const r = e.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!at && (at === e || e.contains(at)); };
    const q = (s) => document.querySelector(s);
    const texts = ['#teamL .score', '#teamR .score', '#timer', '#teamL .name', '#teamR .name'];
    return { bar: box(q('#topbar')), left: box(q('#teamL')), right: box(q('#teamR')),
             center: box(q('#center')), timer: box(q('#timer')), score: box(q('#teamL .score')),
             name: box(q('#teamL .name')),
             text: texts.map(s => q(s).textContent),
             readable: texts.every(s => onTop(q(s)) && parseFloat(getComputedStyle(q(s)).fontSize) >= 16
               && getComputedStyle(q(s)).color !== getComputedStyle(q(s).closest('.team, #center')).backgroundColor) };
  })())";
  std::set<std::string> seen;
  std::map<std::string, int> classicHeight;
  for (const char* header : {"classic", "compact"})
    for (const char* bar : {"v1", "v2", "v3"}) {
      const std::string tag = std::string(bar) + "/" + header;
      options([&](json& o) {
        o["topbarStyle"] = bar;
        o["headerStyle"] = header;
      });
      ASSERT_TRUE(waitFor(std::string("document.getElementById('hud').classList.value.split(' ')"
                                      ".sort().join(' ') === 'header-") +
                          header + " topbar-" + bar + "'"))
          << tag << ": " << eval("document.getElementById('hud').className");
      json l = eval(layout);
      EXPECT_TRUE(l["readable"].get<bool>()) << tag << ": " << l;
      EXPECT_EQ(l["text"][0], "4") << tag;
      EXPECT_EQ(l["text"][1], "5") << tag;
      EXPECT_EQ(l["text"][2], "1:10") << tag << ": the game's 69.1 seconds, counted up";
      EXPECT_LT(l["left"][0].get<int>(), l["center"][0].get<int>()) << tag;
      EXPECT_GT(l["right"][0].get<int>(), l["center"][0].get<int>()) << tag;
      const int h = l["left"][3].get<int>();
      if (std::string(header) == "classic")
        classicHeight[bar] = h;
      else
        EXPECT_LT(h, classicHeight[bar] - 10) << tag << ": the compact header is lower";
      l.erase("text");
      l.erase("readable");
      seen.insert(l.dump());
      browser_->screenshot(screenshotDir() /
                           ("artwork-topbar-" + std::string(bar) + "-" + header + ".png"));
    }
  EXPECT_EQ(seen.size(), 6u) << "six different layouts";

  // A payload leaves the root's classes alone.
  eval(
      "window.rootChanges = 0; new MutationObserver(m => window.rootChanges += m.length)"
      ".observe(document.getElementById('hud'), { attributes: true, attributeFilter: ['class'] })");
  doc["map"]["team_ct"]["score"] = 6;
  post(doc);
  ASSERT_TRUE(waitFor("document.querySelector('#teamL .score').textContent === '6'"));
  EXPECT_EQ(eval("window.rootChanges"), 0);
}

// The artwork travels inside the program: icons, thumbnails and characters
// are written out on every start, sample logos only where the user has none.
TEST(HudArtworkFiles, ExtractedWithThePages) {
  test::TempDir dir;
  auto files = embeddedHudFiles();
  size_t icons = 0, previews = 0;
  for (const auto& [rel, data] : files) {
    if (rel.rfind("icons/", 0) == 0) ++icons;
    if (rel.rfind("previews/", 0) == 0) ++previews;
  }
  EXPECT_GE(icons, std::size(kWeaponIcons) + std::size(kGlyphs));
  EXPECT_EQ(previews, 20u);
  ASSERT_TRUE(makeDirs(dir.path() / "logos"));
  test::writeText(dir.path() / "logos" / "brivo-nord.svg", "MINE");
  ASSERT_TRUE(makeDirs(dir.path() / "skins"));
  test::writeText(dir.path() / "skins" / "hudct.png", "OLD");
  hudExtractAssets(dir.path(), files);
  EXPECT_EQ(test::readText(dir.path() / "logos" / "brivo-nord.svg"), "MINE");
  EXPECT_TRUE(fs::exists(dir.path() / "logos" / "brivo-sud.svg"));
  EXPECT_NE(test::readText(dir.path() / "skins" / "hudct.png"), "OLD");
  EXPECT_EQ(test::readText(dir.path() / "skins" / "hudct.png").substr(1, 3), "PNG");
}

}  // namespace
}  // namespace brivo::hud
