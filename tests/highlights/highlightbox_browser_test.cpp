// The highlight box in headless Chromium (autoplay allowed, as in OBS): a
// reel plays on command and the stage fades out at its end; a missing file
// fades out too; a box loaded after a command runs the latest one, once.
#include <gtest/gtest.h>

#include "control/cdp.h"
#include "reels_support.h"

namespace brivo::highlights {
namespace {

using nlohmann::json;

// Records, in the page, the stage shown or hidden, the video's playing and
// error events, and the answered polls.
const char* kRecorder = R"JS(
(function () {
  window.__log = [];
  function log(e) { window.__log.push(e); }
  window.__polls = 0;
  var f = window.fetch;
  window.fetch = function () {
    return f.apply(this, arguments).then(function (r) { window.__polls++; return r; });
  };
  // Media events caught on their way down, before the page's own listeners.
  document.addEventListener('playing', function (e) {
    log({ ev: 'playing', src: e.target.getAttribute('src'), muted: e.target.muted });
  }, true);
  document.addEventListener('ended', function () { log({ ev: 'ended' }); }, true);
  document.addEventListener('error', function (e) {
    if (e.target.getAttribute && e.target.getAttribute('src')) log({ ev: 'error' });
  }, true);
  document.addEventListener('DOMContentLoaded', function () {
    var stage = document.getElementById('stage');
    var shown = false;
    new MutationObserver(function () {
      var on = stage.classList.contains('shown');
      if (on !== shown) log({ ev: on ? 'show' : 'hide' });
      shown = on;
    }).observe(stage, { attributes: true });
  });
})();
)JS";

std::vector<std::string> seq(const json& log) {
  std::vector<std::string> out;
  for (const auto& e : log) out.push_back(e["ev"]);
  return out;
}

TEST(HighlightBoxPage, PlaysAReelFadesOutAndALaterPageRunsTheLatestCommandOnce) {
  test::RoutesBench t;
  t.bench.capture(5, "0xffff00");
  ASSERT_TRUE(t.bench.maker->progress().tryBegin());
  t.bench.maker->generate(t.bench.tracker->plays());
  t.bench.maker->progress().end();
  const std::string date = dayName(t.bench.clock.wallNow());

  test::Browser b({"--autoplay-policy=no-user-gesture-required"});
  b.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kRecorder}});
  b.navigate(t.server.base() + "/highlightbox");
  ASSERT_TRUE(b.waitFor("window.__polls >= 2"));
  // At rest nothing shows: the stage is invisible.
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('stage')).visibility"), "hidden");

  // The day reel on command: shown, played with sound, faded out at its end,
  // then let go.
  auto r = t.post("/highlights/broadcast", "{}");
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(b.waitFor("window.__log.some(function (e) { return e.ev === 'hide'; })",
                        std::chrono::seconds(40)))
      << b.eval("window.__log").dump();
  json log = b.eval("window.__log");
  EXPECT_EQ(seq(log), (std::vector<std::string>{"show", "playing", "ended", "hide"})) << log.dump();
  EXPECT_EQ(log[1]["src"], "/highlights/video?name=" + date + "%2Fjournee_" + date + ".mp4");
  EXPECT_EQ(log[1]["muted"], false);
  EXPECT_TRUE(b.waitFor("!document.getElementById('video').getAttribute('src')"));

  // A file that does not exist: the video fails and the stage fades out.
  b.eval("window.__log = []");
  t.bench.maker->cast().push("play", "/highlights/video?name=absent.mp4");
  ASSERT_TRUE(b.waitFor("window.__log.some(function (e) { return e.ev === 'hide'; })"))
      << b.eval("window.__log").dump();
  EXPECT_EQ(seq(b.eval("window.__log")), (std::vector<std::string>{"show", "error", "hide"}));

  // A reel playing when OBS reloads the box: the new page plays it from the
  // start, once.
  ASSERT_EQ(t.post("/highlights/broadcast", "{}")->status, 200);
  ASSERT_TRUE(b.waitFor("window.__log.some(function (e) { return e.ev === 'playing'; })"));
  b.reload();
  ASSERT_TRUE(b.waitFor("window.__log.some(function (e) { return e.ev === 'hide'; })",
                        std::chrono::seconds(40)))
      << b.eval("window.__log").dump();
  const int polls = b.eval("window.__polls").get<int>();
  ASSERT_TRUE(b.waitFor("window.__polls >= " + std::to_string(polls + 2)));
  EXPECT_EQ(seq(b.eval("window.__log")),
            (std::vector<std::string>{"show", "playing", "ended", "hide"}));
  // A stop given before a page loads leaves it at rest.
  ASSERT_EQ(t.post("/highlights/broadcast/stop", "")->status, 204);
  b.reload();
  ASSERT_TRUE(b.waitFor("window.__polls >= 2"));
  EXPECT_EQ(b.eval("window.__log"), json::array());
  // The next command plays.
  t.bench.maker->cast().push("play", "/highlights/video?name=absent.mp4");
  ASSERT_TRUE(b.waitFor("window.__log.some(function (e) { return e.ev === 'error'; })"));

  for (const auto& e : b.errors())
    if (e.find("absent.mp4") == std::string::npos && e.find("favicon.ico") == std::string::npos)
      ADD_FAILURE() << e;
}

}  // namespace
}  // namespace brivo::highlights
