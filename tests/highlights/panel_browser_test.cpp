// The control panel's highlights area in headless Chromium, with the
// highlight box open beside it: the area shows the saved style, its
// generation saves the style first and follows the progress to the end, and
// its broadcast button makes the box play the day reel.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "control/cdp.h"
#include "control/panel_page.h"
#include "reels_support.h"

namespace brivo::highlights {
namespace {

using nlohmann::json;

// The box's recorder: the video's "playing" events with their source.
const char* kBoxRecorder = R"JS(
(function () {
  var log = window.__log = [];
  window.__polls = 0;
  var f = window.fetch;
  window.fetch = function () {
    return f.apply(this, arguments).then(function (r) { window.__polls++; return r; });
  };
  document.addEventListener('DOMContentLoaded', function () {
    var video = document.getElementById('video');
    video.addEventListener('playing', function () { log.push(video.getAttribute('src')); });
  });
})();
)JS";

TEST(HighlightsPanel, GeneratesWithProgressAndBroadcastsToTheBox) {
  test::RoutesBench t;
  Config c = t.bench.config.get();
  c.hlCardColor = "#2f80ed";
  c.hlCounterX = 7;
  t.bench.config.set(c);
  // The page itself and the settings it reads: the core routes' stand-ins.
  control::registerPanelPage(t.routes, {});
  t.routes.handle("/config", web::Methods::Any, [&t](const web::Request&, web::Response& res) {
    const Config now = t.bench.config.get();
    res.setContent(json{{"highlights", now.highlights},
                        {"hlCardColor", now.hlCardColor},
                        {"hlCounterX", now.hlCounterX},
                        {"hlCounterY", now.hlCounterY},
                        {"hlCardSize", now.hlCardSize},
                        {"hlResolution", now.hlResolution},
                        {"hlQuality", now.hlQuality}}
                       .dump(),
                   "application/json");
  });
  t.bench.capture(9, "0x00ffff");

  test::Browser box({"--autoplay-policy=no-user-gesture-required"});
  box.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kBoxRecorder}});
  box.navigate(t.server.base() + "/highlightbox");
  ASSERT_TRUE(box.waitFor("window.__polls >= 2"));

  test::Browser b;
  b.call("Page.addScriptToEvaluateOnNewDocument",
         {{"source", "localStorage.setItem('brivoLang', 'fr');"}});
  b.navigate(t.server.base() + "/");
  ASSERT_TRUE(b.waitFor("document.getElementById('panel-settings').classList.contains('active')"));
  ASSERT_TRUE(b.waitFor("document.getElementById('hlCardColor').value === '#2f80ed'"));
  EXPECT_EQ(b.eval("document.getElementById('hlCounterX').value"), "7");
  EXPECT_EQ(b.eval("document.querySelector('#hlPresets button.sel').dataset.color"), "#2f80ed");

  // A new size and quality, then generate: the style is saved first.
  b.eval(R"JS(
    document.getElementById('hlCounterY').value = '40';
    document.getElementById('hlQuality').value = 'max';
    document.getElementById('hlGenerate').click();
  )JS");
  ASSERT_TRUE(b.waitFor("document.getElementById('hlMsg').textContent === '✓ Temps forts générés.'",
                        std::chrono::seconds(120)))
      << b.eval("document.getElementById('hlMsg').textContent");
  EXPECT_EQ(b.eval("document.getElementById('hlBar').value"), 100);
  EXPECT_EQ(b.eval("document.getElementById('hlPct').textContent"), "100 %");
  EXPECT_EQ(b.eval("document.getElementById('hlLabel').textContent"), "Terminé");
  EXPECT_EQ(b.eval("document.getElementById('hlGenerate').disabled"), false);
  EXPECT_EQ(t.bench.config.get().hlCounterY, 40);
  EXPECT_EQ(t.bench.config.get().hlQuality, "max");
  EXPECT_TRUE(t.bench.log->contains(">>> Récap MONTAGE généré"));

  // A second click while nothing runs is fine; the broadcast button sends
  // the day reel to the box.
  const std::string date = dayName(t.bench.clock.wallNow());
  b.eval("document.querySelector('#hlArea .hlCast').click()");
  ASSERT_TRUE(b.waitFor("document.querySelector('#hlArea .hlCastMsg').textContent !== ''"));
  EXPECT_EQ(b.eval("document.querySelector('#hlArea .hlCastMsg').textContent"),
            "▶ Diffusion : journee_" + date + ".mp4");
  ASSERT_TRUE(box.waitFor("window.__log.length >= 1", std::chrono::seconds(30)));
  EXPECT_EQ(box.eval("window.__log[0]"),
            "/highlights/video?name=" + date + "%2Fjournee_" + date + ".mp4");

  // The switch in the live tab and in the settings move together.
  b.eval("document.getElementById('hlEnabled').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('hlEnabledLive').checked"));
  for (int i = 0; i < 200 && !t.status.stHighlightsEnabled.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(t.status.stHighlightsEnabled.load());
  EXPECT_TRUE(t.bench.config.get().highlights);

  // In English the area is translated.
  b.eval("brivoPanelTest.setLang('en')");
  EXPECT_EQ(b.eval("document.querySelector('#hlArea h2').textContent"), "Highlights");
  // The progress texts the reel builder sends, as the user reads them.
  for (const auto& [fr, en] : std::vector<std::pair<std::string, std::string>>{
           {"Brut 2/5", "Raw 2/5"}, {"Brut 10/12", "Raw 10/12"}})
    EXPECT_EQ(b.eval("brivoPanelTest.tr('" + fr + "')"), en) << fr;

  // The panel's other routes belong to features this fixture does not run.
  for (const auto& e : b.errors())
    if (e.find("status of 404") == std::string::npos || e.find("/highlights") != std::string::npos)
      ADD_FAILURE() << e;
  for (const auto& e : box.errors())
    if (e.find("favicon.ico") == std::string::npos) ADD_FAILURE() << e;
}

}  // namespace
}  // namespace brivo::highlights
