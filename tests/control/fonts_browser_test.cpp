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
#include "control/font_check.h"
#include "hud/extract.h"

namespace brivo::test {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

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
  const auto names = decoratedNames();
  ASSERT_GE(names.size(), 10u);
  PlainLatinFonts fonts;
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

  Browser b({}, fonts.env());
  for (const char* page : {"/overlay", "/"})
    expectNamesRenderFromTheWebFont(b, f.base() + page, names);
  for (const auto& e : b.errors()) EXPECT_EQ(e.find("/fonts/"), std::string::npos) << e;
}

}  // namespace
}  // namespace brivo::test
