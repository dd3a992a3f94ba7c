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

}  // namespace
}  // namespace brivo::bot
