// The alert box page in headless Chromium (autoplay allowed, as in OBS):
// alerts from before the page are skipped, a generated sound plays with its
// card, two alerts play one after the other (the next waits for the sound),
// an image is decoded before its card shows, markup in a name stays text,
// and a new version reloads the page.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "bot/routes.h"
#include "common/files.h"
#include "common/strings.h"
#include "control/cdp.h"
#include "twitch/oauth_standins.h"

namespace brivo::bot {
namespace {

using nlohmann::json;

// A mono 16-bit PCM WAV of a 660 Hz tone.
std::string toneWav(double seconds) {
  const int rate = 8000;
  const int n = static_cast<int>(seconds * rate);
  std::string pcm;
  for (int i = 0; i < n; ++i) {
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 660 * i / rate));
    pcm += static_cast<char>(v & 0xff);
    pcm += static_cast<char>((v >> 8) & 0xff);
  }
  auto u32 = [](uint32_t v) {
    return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff),
                       char(v >> 24 & 0xff)};
  };
  auto u16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8 & 0xff)}; };
  return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
         u32(rate * 2) + u16(2) + u16(16) + "data" + u32(pcm.size()) + pcm;
}

// Records, in the page, every sound played or ended and every card shown
// or hidden, plus the page loads and the answered polls.
const char* kRecorder = R"JS(
(function () {
  var log = window.__log = [];
  function now() { return Math.round(performance.now()); }
  window.__loads = Number(sessionStorage.getItem('loads') || 0) + 1;
  sessionStorage.setItem('loads', String(window.__loads));
  window.__polls = 0;
  var f = window.fetch;
  window.fetch = function () {
    return f.apply(this, arguments).then(function (r) { window.__polls++; return r; });
  };
  var play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    var a = this, name = decodeURIComponent(a.src.split('/').pop());
    log.push({ ev: 'play', name: name, vol: a.volume, t: now() });
    return play.call(this);
  };
  // The end of a sound is logged before the page's own listener runs.
  var add = HTMLMediaElement.prototype.addEventListener;
  HTMLMediaElement.prototype.addEventListener = function (type) {
    var a = this;
    if (type === 'ended' && !a.__logged) {
      a.__logged = true;
      add.call(a, 'ended', function () {
        log.push({ ev: 'ended', name: decodeURIComponent(a.src.split('/').pop()), t: now() });
      });
    }
    return add.apply(this, arguments);
  };
  document.addEventListener('DOMContentLoaded', function () {
    var card = document.getElementById('card'), shown = null;
    new MutationObserver(function () {
      var on = card.classList.contains('shown');
      if (on && shown === null) {
        shown = card.dataset.alert;
        var pic = document.getElementById('pic');
        log.push({ ev: 'show', id: shown, text: document.getElementById('text').textContent,
                   emoji: document.getElementById('emoji').textContent,
                   picWidth: pic.style.display === 'block' ? pic.naturalWidth : -1,
                   imageOnly: card.classList.contains('image-only'),
                   imgs: document.querySelectorAll('img').length, t: now() });
      } else if (!on && shown !== null) {
        log.push({ ev: 'hide', id: shown, t: now() });
        shown = null;
      }
    }).observe(card, { attributes: true });
  });
})();
)JS";

const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

TEST(AlertBoxPage, PlaysAlertsInOrderWithSoundAndCard) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "sounds");
  std::filesystem::create_directories(dir / "alertimages");
  test::writeText(dir / "sounds" / "ding long.wav", toneWav(3.0));
  std::string png;
  ASSERT_TRUE(base64Decode(kOnePixelPng, png));
  test::writeText(dir / "alertimages" / "carte.png", png);

  http::Client http;
  ConfigStore store;
  SystemClock clock;
  auto log = std::make_shared<MemoryLogger>();
  companion::BotRemote remote(companion::BotRemoteDeps{
      http, store, clock, *log, {}, "http://127.0.0.1:" + std::to_string(test::freePort())});
  BotDeps deps;
  deps.dataDir = dir.path();
  BotEngine engine(std::move(deps));
  engine.load();
  BotConfig c = engine.config();
  c.soundsEnabled = true;
  c.subSound = "ding long.wav";
  c.visualsEnabled = true;
  c.visualDuration = 2;
  c.visualGiftMode = "image";
  c.visualGiftImage = "carte.png";
  ASSERT_TRUE(engine.setConfig(c));

  web::Routes routes;
  registerBotRoutes(routes, {engine, remote, dir.path(), log});
  // The poll, with a switch that makes it report another version.
  std::atomic<bool> newVersion{false};
  web::Handler events = routes.find("/alertbox/events")->handler;
  routes.handle("/alertbox/events", web::Methods::Any,
                [events, &newVersion](const web::Request& req, web::Response& res) {
                  events(req, res);
                  if (!newVersion) return;
                  auto j = json::parse(res.body);
                  j["ver"] = "9.9.9";
                  res.setContent(j.dump(), "application/json");
                });
  test::RouteServer server(routes);

  ASSERT_TRUE(engine.pushAlert("sub", "Avant", 1));  // before the page: never played

  test::Browser b({"--autoplay-policy=no-user-gesture-required"});
  b.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kRecorder}});
  b.navigate(server.base() + "/alertbox");
  ASSERT_TRUE(b.waitFor("window.__polls >= 2"));

  const std::string hostile = "<img src=x onerror=alert(1)>";
  ASSERT_TRUE(engine.pushAlert("sub", hostile, 1));
  ASSERT_TRUE(engine.pushAlert("raid", "Raideuse", 42));
  ASSERT_TRUE(engine.pushAlert("gift", "Offreur", 5));
  ASSERT_TRUE(
      b.waitFor("window.__log.some(function (e) { return e.ev === 'hide' && e.id === '4'; })",
                std::chrono::seconds(60)));
  json events_ = b.eval("window.__log");

  std::vector<std::string> seq;
  for (const auto& e : events_)
    seq.push_back(e["ev"].get<std::string>() + ":" + e.value("id", e.value("name", "")));
  EXPECT_EQ(seq, (std::vector<std::string>{"play:ding long.wav", "show:2", "hide:2",
                                           "ended:ding long.wav", "show:3", "hide:3", "show:4",
                                           "hide:4"}))
      << events_.dump(1);
  ASSERT_EQ(seq.size(), 8u);

  // Above: the sound and its card start together, and the next card waits
  // for the end of the sound although the first card had left.
  EXPECT_DOUBLE_EQ(events_[0]["vol"].get<double>(), 0.8);

  // Markup in a name is shown as text; only the card's own image exists.
  EXPECT_EQ(events_[1]["text"], hostile + " vient de s'abonner !");
  EXPECT_EQ(events_[1]["emoji"], "💜");
  EXPECT_EQ(events_[1]["imgs"], 1);
  EXPECT_EQ(events_[4]["text"], "Raideuse débarque avec 42 viewers !");
  EXPECT_EQ(events_[4]["emoji"], "🚀");
  // The image is decoded before its card shows.
  EXPECT_EQ(events_[6]["imageOnly"], true);
  EXPECT_EQ(events_[6]["picWidth"], 1);
  EXPECT_EQ(events_[6]["text"], "");
  // A new version of Brivo: the page reloads itself.
  EXPECT_EQ(b.eval("window.__loads"), 1);
  newVersion = true;
  ASSERT_TRUE(b.waitFor("window.__loads === 2 && window.__polls >= 1", std::chrono::seconds(20)));
  for (const auto& e : b.errors())
    if (e.find("favicon.ico") == std::string::npos) ADD_FAILURE() << e;
}

// The box at the size the panel recommends (800 x 220): a gift card with an
// image and a long name, and a resub with its plan, months and message, fit
// whole, their text wrapped or made smaller; the card at a roomy size keeps
// its full size.
TEST(AlertBoxPage, CardsFitTheRecommendedSize) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "alertimages");
  test::writeText(dir / "alertimages" / "cadeau.svg",
                  R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300">)"
                  R"(<rect width="400" height="300" fill="#f80"/></svg>)");
  http::Client http;
  ConfigStore store;
  SystemClock clock;
  auto log = std::make_shared<MemoryLogger>();
  companion::BotRemote remote(companion::BotRemoteDeps{
      http, store, clock, *log, {}, "http://127.0.0.1:" + std::to_string(test::freePort())});
  BotDeps deps;
  deps.dataDir = dir.path();
  BotEngine engine(std::move(deps));
  engine.load();
  BotConfig c = engine.config();
  c.visualsEnabled = true;
  c.visualDuration = 4;  // long enough to be measured once settled
  c.visualStyle = "pop";
  c.visualGiftImage = "cadeau.svg";
  ASSERT_TRUE(engine.setConfig(c));
  web::Routes routes;
  registerBotRoutes(routes, {engine, remote, dir.path(), log});
  test::RouteServer server(routes);

  // The card once its entrance is over: its box, the view's, and whether
  // any text overflows its line box.
  const char* kMeasure = R"JS((() => {
    const card = document.getElementById('card');
    const r = card.getBoundingClientRect();
    const clipped = ['text', 'detail', 'message'].some(id => {
      const el = document.getElementById(id);
      return el.scrollWidth > el.clientWidth + 1;
    });
    return { id: card.dataset.alert || '', top: r.top, bottom: r.bottom, left: r.left,
             right: r.right, w: innerWidth, h: innerHeight, clipped: clipped,
             k: Number(getComputedStyle(card).getPropertyValue('--k')),
             detail: document.getElementById('detail').textContent,
             message: document.getElementById('message').textContent,
             text: document.getElementById('text').textContent,
             pic: document.getElementById('pic').getBoundingClientRect().height };
  })())JS";
  const std::string settled =
      "(() => { const c = document.getElementById('card'); return c.dataset.alert === '{id}' && "
      "c.classList.contains('shown') && c.getAnimations().every(a => a.playState === "
      "'finished'); })()";
  auto measureAlert = [&](test::Browser& b, int id) {
    std::string cond = settled;
    cond.replace(cond.find("{id}"), 4, std::to_string(id));
    EXPECT_TRUE(b.waitFor(cond, std::chrono::seconds(30))) << b.eval(kMeasure).dump();
    return b.eval(kMeasure);
  };

  struct Size {
    int w, h;
    bool shrinks;
  };
  int id = 0;
  for (const Size& size : {Size{800, 220, true}, Size{1920, 1080, false}}) {
    test::Browser b;
    b.call("Emulation.setDeviceMetricsOverride",
           {{"width", size.w}, {"height", size.h}, {"deviceScaleFactor", 1}, {"mobile", false}});
    b.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kRecorder}});
    b.navigate(server.base() + "/alertbox");
    ASSERT_TRUE(b.waitFor("window.__polls >= 2"));
    const std::string name = "GénéreuxDonateurDuSoir2025";  // 26 characters
    ASSERT_TRUE(engine.pushAlert("gift", name, 25, {"3000", 0, ""}));
    json gift = measureAlert(b, ++id);
    ASSERT_TRUE(engine.pushAlert(
        "sub", "Gutrin", 1,
        {"1000", 27, "Merci pour tout, vivement le prochain stream du dimanche soir !"}));
    json resub = measureAlert(b, ++id);
    for (const json& m : {gift, resub}) {
      SCOPED_TRACE(m.dump());
      EXPECT_GE(m["top"].get<double>(), 0);
      EXPECT_LE(m["bottom"].get<double>(), size.h);
      EXPECT_GE(m["left"].get<double>(), 0);
      EXPECT_LE(m["right"].get<double>(), size.w);
      EXPECT_EQ(m["clipped"], false);
      if (!size.shrinks) EXPECT_EQ(m["k"], 1);
    }
    EXPECT_EQ(gift["text"], name + " offre 25 sub(s) !");
    EXPECT_EQ(gift["detail"], "Palier 3");
    EXPECT_GT(gift["pic"].get<double>(), 20);  // the image is still there, smaller
    if (size.shrinks) EXPECT_LT(gift["k"].get<double>(), 1);
    EXPECT_EQ(resub["detail"], "Palier 1 · 27 mois");
    EXPECT_EQ(resub["message"], "Merci pour tout, vivement le prochain stream du dimanche soir !");
    b.screenshot(std::filesystem::current_path() /
                     ("alertbox_" + std::to_string(size.w) + "x" + std::to_string(size.h) + ".png"),
                 true);
  }
}

// OBS keeps the alert box open while Brivo restarts: the new run counts its
// alerts from 1 again, and the page must play them from the first.
TEST(AlertBoxPage, AnOpenBoxPlaysTheAlertsOfTheNextRun) {
  test::TempDir dir;
  http::Client http;
  ConfigStore store;
  SystemClock clock;
  auto log = std::make_shared<MemoryLogger>();
  companion::BotRemote remote(companion::BotRemoteDeps{
      http, store, clock, *log, {}, "http://127.0.0.1:" + std::to_string(test::freePort())});
  // One run of Brivo: its engine and the routes it serves.
  struct Run {
    std::unique_ptr<BotEngine> engine;
    web::Routes routes;
  };
  auto startRun = [&](Run& r) {
    BotDeps deps;
    deps.dataDir = dir.path();
    r.engine = std::make_unique<BotEngine>(std::move(deps));
    r.engine->load();
    BotConfig c = r.engine->config();
    c.visualsEnabled = true;
    c.visualDuration = 2;
    ASSERT_TRUE(r.engine->setConfig(c));
    registerBotRoutes(r.routes, {*r.engine, remote, dir.path(), log});
  };
  Run first, second;
  startRun(first);
  startRun(second);
  ASSERT_NE(first.engine->runId(), second.engine->runId());

  // The same address serves one run, then the next.
  std::atomic<Run*> current{&first};
  web::Routes routes;
  for (const char* path : {"/alertbox", "/alertbox/events"})
    routes.handle(
        path, web::Methods::Any,
        [&current, path = std::string(path)](const web::Request& req, web::Response& res) {
          current.load()->routes.find(path)->handler(req, res);
        });
  test::RouteServer server(routes);

  for (const char* name : {"Un", "Deux", "Trois"})
    ASSERT_TRUE(first.engine->pushAlert("sub", name, 1));
  test::Browser b;
  b.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kRecorder}});
  b.navigate(server.base() + "/alertbox");
  ASSERT_TRUE(b.waitFor("window.__polls >= 2"));
  ASSERT_TRUE(first.engine->pushAlert("sub", "Quatre", 1));  // id 4
  ASSERT_TRUE(
      b.waitFor("window.__log.some(function (e) { return e.ev === 'hide' && e.id === '4'; })"));

  // Restart: the next run's first two alerts carry ids 1 and 2.
  current = &second;
  ASSERT_TRUE(second.engine->pushAlert("sub", "Apres", 1));
  ASSERT_TRUE(second.engine->pushAlert("raid", "Raideuse", 7));
  ASSERT_TRUE(b.waitFor("window.__log.filter(function (e) { return e.ev === 'hide'; }).length >= 3",
                        std::chrono::seconds(30)))
      << b.eval("window.__log").dump(1);
  std::vector<std::string> shown;
  for (const auto& e : b.eval("window.__log"))
    if (e["ev"] == "show") shown.push_back(e["text"]);
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Quatre vient de s'abonner !", "Apres vient de s'abonner !",
                                      "Raideuse débarque avec 7 viewers !"}));
  EXPECT_EQ(b.eval("window.__loads"), 1);  // same version: no reload
}

}  // namespace
}  // namespace brivo::bot
