// One font for every page: "Brivo Sans", built in and served under /fonts/,
// is named first by every page, and the decorated player names of real game
// data render entirely from it in Chromium on a machine with no fonts of its
// own (a fontconfig that knows none), so no name shows missing-glyph boxes.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/assets.h"
#include "control/cdp.h"
#include "control/control_fixture.h"
#include "hud/extract.h"

namespace brivo::test {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

// Every player and team name of the observer fixtures.
std::vector<std::string> fixtureNames() {
  std::set<std::string> names;
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if ((it.key() == "name" || it.key() == "team") && it->is_string())
          names.insert(it->get<std::string>());
        walk(*it);
      }
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  for (const auto& e : fs::directory_iterator(fs::path(BRIVO_FIXTURES_DIR) / "gsi"))
    if (e.path().filename().string().rfind("csgo-observer-", 0) == 0)
      walk(json::parse(readText(e.path())));
  return {names.begin(), names.end()};
}

TEST(WebFont, EveryPageNamesTheBuiltInFontFirst) {
  const char* pages[] = {"control.html",   "overlay.html",  "alertbox.html", "subgoal.html",
                         "faceit.html",    "valorant.html", "stats.html",    "highlightbox.html",
                         "hud/admin.html", "hud/style.css"};
  for (const char* p : pages) {
    auto a = asset(p);
    ASSERT_TRUE(a) << p;
    const std::string text(*a);
    EXPECT_NE(text.find("/fonts/brivo.css"), std::string::npos) << p;
    // The first family a page or style sheet names for its text (the
    // @font-face rules that bring fonts aside).
    size_t at = 0;
    for (;; ++at) {
      at = std::min(text.find("font-family:", at), text.find("font: ", at));
      ASSERT_NE(at, std::string::npos) << p;
      const auto face = text.rfind("@font-face", at), end = text.rfind('}', at);
      if (face == std::string::npos || (end != std::string::npos && face < end)) break;
    }
    auto q = text.find('"', at);
    EXPECT_EQ(text.substr(q, 12), "\"Brivo Sans\"") << p << ": " << text.substr(at, 60);
  }
  // The HUD server serves its folder: the font files are written there too.
  std::set<std::string> hud;
  for (const auto& [name, data] : hud::embeddedHudFiles()) hud.insert(name);
  for (const auto& f : assetNames("fonts/")) EXPECT_TRUE(hud.count(f)) << f;
  EXPECT_TRUE(hud.count("fonts/brivo.css"));
}

TEST(WebFont, DecoratedNamesRenderFromTheBuiltInFontAlone) {
  auto names = fixtureNames();
  ASSERT_GE(names.size(), 10u);
  // Decorations seen in real player names besides the fixtures'.
  names.push_back("⑰⑱⑲⑳ ㉑ ☆★ ✪ ツ");
  // A system with one plain Latin font (Noto Serif): a glyph the page's
  // font lacks would be drawn from it, and be seen.
  TempDir fc;
  fs::create_directories(fc / "fonts");
  fs::copy_file("/usr/share/fonts/truetype/noto/NotoSerif-Regular.ttf",
                fc / "fonts" / "NotoSerif-Regular.ttf");
  writeText(fc / "fonts.conf",
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
            "<fontconfig><dir>" +
                (fc / "fonts").string() + "</dir><cachedir>" + (fc / "cache").string() +
                "</cachedir></fontconfig>\n");
  ControlFixture f;
  f.start();
  // The font's files answer on the control server (the HUD's folder holds
  // the same files, checked above).
  httplib::Client cli("127.0.0.1", f.port);
  auto css = cli.Get("/fonts/brivo.css");
  ASSERT_TRUE(css);
  ASSERT_EQ(css->status, 200);
  EXPECT_EQ(cli.Get("/fonts/brivo-sans-regular.woff2")->get_header_value("Content-Type"),
            "font/woff2");
  EXPECT_EQ(cli.Get("/fonts/../control.html")->status, 404);

  Browser b({}, {"FONTCONFIG_FILE=" + (fc / "fonts.conf").string()});
  b.call("Network.enable");
  for (const char* page : {"/overlay", "/"}) {
    b.navigate(f.base() + page);
    // Each name in its own line of the page's own text style, regular and bold.
    b.eval(
        "(() => { const box = document.createElement('div'); box.id = 'names';"
        " box.style.fontFamily = getComputedStyle(document.body).fontFamily;"
        " document.body.prepend(box);"
        " for (const n of " +
        json(names).dump() +
        ") for (const w of ['400', '700']) {"
        "  const d = document.createElement('div'); d.textContent = n;"
        "  d.style.fontWeight = w; box.append(d); } })()");
    b.eval(
        "Promise.all([...document.querySelectorAll('#names div')].map(d =>"
        " document.fonts.load(d.style.fontWeight + ' 16px \"Brivo Sans\"', d.textContent)))"
        ".then(() => document.fonts.ready)"
        ".then(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))))"
        ".then(() => true)");
    // No character is drawn as the missing-glyph box (what an unassigned
    // code point gets), in either weight.
    auto missing = b.eval(
        "(() => { const c = document.createElement('canvas'); c.width = c.height = 64;"
        " const x = c.getContext('2d', {willReadFrequently: true});"
        " const font = getComputedStyle(document.body).fontFamily;"
        " const img = (ch, w) => { x.clearRect(0, 0, 64, 64); x.font = w + ' 40px ' + font;"
        "   x.fillText(ch, 4, 48); return x.getImageData(0, 0, 64, 64).data.join(); };"
        " const out = [];"
        " for (const w of ['400', '700']) { const box = img('\\uFFFF', w);"
        "   for (const n of " +
        json(names).dump() +
        ") for (const ch of Array.from(n)) if (ch.trim() && img(ch, w) === box)"
        "     out.push(w + ' ' + ch + ' in ' + n); }"
        " return out; })()");
    EXPECT_EQ(missing, json::array()) << page;
    b.call("CSS.enable");
    auto doc = b.call("DOM.getDocument", {{"depth", 0}});
    auto list = b.call("DOM.querySelectorAll",
                       {{"nodeId", doc["root"]["nodeId"]}, {"selector", "#names div"}});
    ASSERT_EQ(list["nodeIds"].size(), names.size() * 2);
    size_t i = 0;
    for (const auto& id : list["nodeIds"]) {
      const std::string& name = names[i++ / 2];
      auto fonts = b.call("CSS.getPlatformFontsForNode", {{"nodeId", id}})["fonts"];
      ASSERT_FALSE(fonts.empty()) << page << " " << name;
      for (const auto& pf : fonts)
        EXPECT_TRUE(pf.value("isCustomFont", false))
            << page << " " << name << ": drawn with " << pf.dump();
    }
  }
  for (const auto& e : b.errors()) EXPECT_EQ(e.find("/fonts/"), std::string::npos) << e;
}

}  // namespace
}  // namespace brivo::test
