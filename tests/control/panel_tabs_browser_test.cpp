// The whole control panel in headless Chromium: every tab in French and in
// English (no console error, no French text left in English), chat and
// service text shown literally, sections whose load failed never saved
// back, and the update offer. The core routes and the update routes are
// the real ones; the feature routes answer as the features do, from the
// small stand-ins below, so that their content can be chosen.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../platform/http_standin.h"
#include "companion/botremote.h"
#include "control/cdp.h"
#include "control/control_fixture.h"
#include "update/service.h"

namespace brivo::test {
namespace {

using json = nlohmann::json;

// Text from chat and from the services, markup included.
const char* kEvilLogin = "<img src=x onerror=\"window.__pwned=1\">";
const char* kEvilMessage = "<script>window.__pwned=2</script>gg";
const char* kEvilChannel = "<i>chaine</i>";
const char* kEvilQuestion = "<b>Qui gagne ?</b>";
const char* kEvilNick = "<u>nick</u>";

// The feature routes the panel reads, with what each answers and what was
// posted to them.
struct FeatureStandIns {
  std::mutex mu;
  std::atomic<bool> botServerOk{true};
  std::atomic<bool> botPushPending{false};  // saved here while the service was down
  static constexpr const char* kBotPushRefused =
      "Partie 24/7 (commandes, timers, modération, alertes chat) NON enregistrée sur le serveur : "
      "HTTP 503";
  std::atomic<bool> sectionsFail{false};  // the sub goal and rank settings answer 500
  std::vector<std::string> posted;        // "path body", guarded by mu

  size_t postsTo(const std::string& path) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& p : posted) n += p.rfind(path + " ", 0) == 0;
    return n;
  }

  void add(web::Routes& routes) {
    auto answer = [](web::Response& res, const json& j) {
      res.status = 200;
      res.setContent(j.dump(), "application/json");
    };
    auto record = [this](const web::Request& req) {
      std::lock_guard lk(mu);
      posted.push_back(req.path + " " + req.body);
    };
    routes.handle("/giveaway/status", web::Methods::Any,
                  [=](const web::Request&, web::Response& res) {
                    answer(res, {{"state", "drawn"},
                                 {"entries", 2},
                                 {"eligible", 1},
                                 {"participants",
                                  {{{"login", kEvilLogin}, {"eligible", true}, {"sub", true}},
                                   {{"login", "viewer2"}, {"eligible", false}}}},
                                 {"winners", {{{"login", kEvilLogin}, {"sub", true}}}},
                                 {"winnerMsgs", {kEvilMessage}}});
                  });
    routes.handle("/bot/status", web::Methods::Any, [=](const web::Request&, web::Response& res) {
      answer(res, {{"brivobot",
                    {{"reachable", true},
                     {"botConfigured", true},
                     {"botOnline", true},
                     {"joined", true},
                     {"isMod", true},
                     {"channel", kEvilChannel}}},
                   {"poll",
                    {{"open", true},
                     {"question", kEvilQuestion},
                     {"options", {kEvilMessage, "b"}},
                     {"counts", {1, 2}},
                     {"total", 3}}}});
    });
    routes.handle(
        "/bot/config", web::Methods::GetPost, [=](const web::Request& req, web::Response& res) {
          if (req.method == "POST") {
            record(req);
            // As the route answers: saved on this PC, the service's error.
            const bool up = botServerOk.load();
            if (!up) botPushPending = true;
            return answer(res, {{"ok", up},
                                {"serverError", up ? "" : std::string(kBotPushRefused)},
                                {"savedLocally", true},
                                {"pushPending", !up}});
          }
          answer(res,
                 {{"serverOk", botServerOk.load()},
                  {"pushPending", botPushPending.load()},
                  {"commandsEnabled", true},
                  {"commands",
                   {{{"trigger", "!discord"}, {"response", "discord.gg/x"}, {"modOnly", false}}}},
                  {"visualsEnabled", true},
                  {"subSound", "ding.mp3"}});
        });
    // What was saved here goes to the service once it answers again.
    routes.handle("/bot/config/push", web::Methods::Post,
                  [=](const web::Request& req, web::Response& res) {
                    record(req);
                    const bool up = botServerOk.load();
                    if (up) botPushPending = false;
                    answer(res, {{"ok", up}, {"pushPending", botPushPending.load()}});
                  });
    routes.handle("/alertbox/sounds", web::Methods::Any,
                  [=](const web::Request&, web::Response& res) {
                    answer(res, {{"sounds", {"ding.mp3"}}});
                  });
    routes.handle("/alertbox/images", web::Methods::Any,
                  [=](const web::Request&, web::Response& res) {
                    answer(res, {{"images", json::array()}});
                  });
    routes.handle("/subgoal/config", web::Methods::GetPost,
                  [=](const web::Request& req, web::Response& res) {
                    if (req.method == "POST") {
                      record(req);
                      return answer(res, {{"ok", true}});
                    }
                    if (sectionsFail) return web::answerText(res, 500, "lecture impossible");
                    answer(res, {{"enabled", true},
                                 {"goal", 50},
                                 {"label", "SUB GOAL"},
                                 {"style", "bar"},
                                 {"sizePct", 100},
                                 {"frame", true}});
                  });
    routes.handle("/subgoal/state", web::Methods::Any,
                  [=](const web::Request&, web::Response& res) {
                    answer(res, {{"enabled", true},
                                 {"goal", 50},
                                 {"count", 12},
                                 {"synced", true},
                                 {"authErr", false}});
                  });
    for (const std::string card : {"faceit", "valorant"})
      routes.handle("/" + card + "/config", web::Methods::GetPost,
                    [=](const web::Request& req, web::Response& res) {
                      if (req.method == "POST") {
                        record(req);
                        return answer(res, json::parse(req.body));
                      }
                      if (sectionsFail) return web::answerText(res, 500, "lecture impossible");
                      answer(res, {{"enabled", true},
                                   {"nickname", kEvilNick},
                                   {"sizePct", 90},
                                   {"bgOpacity", 80},
                                   {"name", "Joueur"},
                                   {"tag", "EUW"},
                                   {"region", "eu"}});
                    });
    routes.handle("/faceit/state", web::Methods::Any, [=](const web::Request&, web::Response& res) {
      answer(res, {{"enabled", true},
                   {"nickname", kEvilNick},
                   {"found", true},
                   {"level", 7},
                   {"elo", 1510},
                   {"error", ""}});
    });
  }
};

// The page's errors but the failed answers a test provoked on purpose
// (status 500 of the given routes).
std::vector<std::string> errorsBut(Browser& b, const std::vector<std::string>& provoked) {
  std::vector<std::string> out;
  for (const auto& e : b.errors()) {
    bool expected = false;
    for (const auto& path : provoked)
      expected = expected || (e.find("status of 500") != std::string::npos && e.ends_with(path));
    if (!expected) out.push_back(e);
  }
  return out;
}

// The panel with the feature stand-ins, the real update routes against a
// companion service stand-in, and a stand-in of the HUD's admin page.
class WholePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.reply("/api/version", 200, R"({"latest":"1.9.0"})", "application/json");
    hud_.reply("/admin.html", 200, "<!doctype html><title>admin</title><p>HUD</p>", "text/html");
    f_.hudPort = hud_.port();
    f_.addRoutes = [this](web::Routes& routes) {
      features_.add(routes);
      update_ = std::make_unique<update::UpdateService>(
          update::UpdateDeps{update::defaultOptions(f_.dir.path()), nullptr, &http_, &tasks_,
                             f_.log, [] {}, update::latestFromService(remote_), &clock_});
      update_->registerRoutes(routes);
    };
  }
  void TearDown() override {
    f_.server.reset();
    tasks_.stop();
  }
  void open(Browser& b, const std::string& lang) {
    b.navigate(f_.base() + "/");
    b.eval("localStorage.setItem('brivoLang', '" + lang + "')");
    b.reload();
    ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent !== '…'"));
  }
  void showTab(Browser& b, const std::string& tab) {
    b.eval("document.querySelector('#tabs [data-tab=" + tab + "]').click()");
  }
  std::string text(Browser& b, const std::string& id) {
    return b.eval("document.getElementById('" + id + "').textContent").get<std::string>();
  }

  ControlFixture f_;
  FeatureStandIns features_;
  HttpStandIn service_, hud_;
  http::Client http_;
  FakeClock clock_;
  TaskGroup tasks_;
  companion::BotRemote remote_{
      companion::BotRemoteDeps{http_, f_.config, clock_, *f_.log, {}, service_.base()}};
  std::unique_ptr<update::UpdateService> update_;
};

// Visible texts, placeholders and titles of the header, the tab bar and the
// open panel that are still their French source in English. Texts outside
// the page's own (`external`), code samples and texts without a word are
// left aside, as are the few words both languages share.
std::vector<std::string> untranslated(Browser& b, const json& external) {
  const char* script = R"JS((external) => {
    const same = new Set(['Brivo', 'Giveaway', 'Bot', 'Overlay', 'Brivo HUD', 'Sub', 'Follow',
      'Raid', 'Bits', 'Pop', 'Animation', 'Transitions', 'Filler', 'BrivoBot', 'Twitch', 'Riot ID',
      'Tag', 'Message', 'Europe', 'Volume (%)', 'English', 'Français', 'SUB', 'VIP', 'MOD', 'HUD',
      'Elo', 'min', '!discord', 'SUB GOAL', 'Style']);
    const out = [];
    const seen = (el) => el && (el.tagName === 'OPTION' ? seen(el.parentElement)
                                                        : el.checkVisibility());
    // `t` as shown and its French source as the translator recorded it
    // (undefined: the translator never saw it).
    const check = (t, src, el) => {
      t = (t || '').trim();
      if (!t || !/[A-Za-zÀ-ÿ]{2}/.test(t) || same.has(t) || external.some(e => t.includes(e))) return;
      // Code samples, addresses, and what the page marks as not to translate
      // (the stream badge's own text, game names, the version line).
      if (el.closest('code,[translate=no]') || /^(https?|rtmp):\/\//.test(t)) return;
      // Left as its source while the dictionary has no entry for it.
      if (src === undefined || (src.trim() === t && brivoPanelTest.english(t) === undefined)) out.push(t);
    };
    const roots = [document.querySelector('header'), document.getElementById('tabs'),
                   document.querySelector('.panel.active')];
    for (const root of roots) {
      const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
      for (let n = w.currentNode; n; n = w.nextNode()) {
        if (n.nodeType === Node.TEXT_NODE) {
          if (seen(n.parentElement)) check(n.nodeValue, brivoPanelTest.sourceText(n), n.parentElement);
        } else if (seen(n)) {
          for (const a of ['placeholder', 'title'])
            if (n.hasAttribute(a)) check(n.getAttribute(a), n.dataset['fr' + a], n);
        }
      }
    }
    return out;
  })JS";
  return b.eval(std::string("(") + script + ")(" + external.dump() + ")")
      .get<std::vector<std::string>>();
}

TEST_F(WholePanel, EveryTabInBothLanguagesWithoutErrorsOrFrenchLeftInEnglish) {
  Config c = defaultConfig();
  c.streamKey = "live_key";
  f_.config.set(c);
  f_.start();
  // What each tab waits for before it is read: its loads have come back.
  struct TabCase {
    const char* tab;
    const char* ready;
  } tabs[] = {
      {"delay", "document.getElementById('selLabel').textContent !== ''"},
      {"giveaway", "document.querySelectorAll('#gwParticipants span').length === 2"},
      {"bot",
       "document.querySelectorAll('#cmdList .listRow').length === 1 && "
       "document.querySelector('#pollView h3')"},
      {"alerts", "document.getElementById('b_subSound').value === 'ding.mp3'"},
      {"overlay",
       "document.getElementById('sgGoal').value === '50' && "
       "document.getElementById('faceitSizePct').value === '90'"},
      {"hud", "document.getElementById('hudFrame').src.endsWith('/admin.html')"},
      {"settings",
       "document.getElementById('sgStatusSettings').textContent !== '…' && "
       "document.getElementById('faceitStatus').textContent !== '…'"},
      {"infos", "document.getElementById('versionLine').textContent.includes('1.9.0')"},
  };
  const json external = {kEvilLogin, kEvilMessage, kEvilChannel, kEvilQuestion,
                         kEvilNick,  "viewer2",    "ding.mp3",   "discord.gg/x",
                         "Joueur",   "EUW",        "live_key"};
  for (const std::string lang : {"fr", "en"}) {
    SCOPED_TRACE(lang);
    Browser b;
    open(b, lang);
    EXPECT_EQ(b.eval("document.documentElement.lang"), lang);
    for (const auto& t : tabs) {
      SCOPED_TRACE(t.tab);
      showTab(b, t.tab);
      ASSERT_TRUE(b.waitFor(std::string("document.getElementById('panel-") + t.tab +
                            "').classList.contains('active') && (" + t.ready + ")"));
      if (lang == "en") {
        EXPECT_EQ(untranslated(b, external), std::vector<std::string>{});
      }
      b.screenshot(screenshotDir() / ("panel_" + lang + "_" + t.tab + ".png"));
    }
    // The HUD's admin page was loaded once into the frame, from the HUD's port.
    EXPECT_EQ(hud_.count("/admin.html"), lang == "fr" ? 1 : 2);
    EXPECT_EQ(b.errors(), std::vector<std::string>{});
  }
}

// With the key that enciphers secrets lost, a typed stream key is saved
// only once the streamer agrees to a new key, in the panel's own words; a
// refusal saves nothing.
TEST_F(WholePanel, ALostKeyAsksTheStreamerBeforeANewOneIsMade) {
  f_.cipher.keyLost = true;
  f_.start();
  Browser b;
  open(b, "en");
  showTab(b, "settings");
  ASSERT_TRUE(b.waitFor("document.getElementById('streamKey').placeholder !== ''"));
  // The page's first loads refill the form as they come back: typed again
  // until the save went out with the key.
  auto typeAndSave = [&] {
    ASSERT_TRUE(test::eventually(
        [&] {
          b.eval("document.getElementById('saveMsg').textContent = ''");
          b.eval("document.getElementById('streamKey').value = 'live_new_key'");
          b.eval("document.getElementById('save').click()");
          return b.waitFor(
                     "!document.getElementById('newKeyAsk').hidden || "
                     "document.getElementById('saveMsg').textContent !== ''") &&
                 !b.eval("document.getElementById('newKeyAsk').hidden").get<bool>();
        },
        std::chrono::seconds(20)))
        << text(b, "saveMsg");
  };
  typeAndSave();
  EXPECT_EQ(untranslated(b, json::array()), std::vector<std::string>{});
  EXPECT_NE(text(b, "newKeyAsk").find("lost or damaged"), std::string::npos);
  b.eval("document.getElementById('newKeyNo').click()");
  EXPECT_EQ(text(b, "saveMsg"), "Stream key not saved.");
  EXPECT_EQ(f_.cipher.replaceCalls.load(), 0);
  EXPECT_EQ(f_.config.get().streamKey, "");

  typeAndSave();
  b.eval("document.getElementById('newKeyYes').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('saveMsg').textContent === 'saved ✓'"))
      << text(b, "saveMsg");
  EXPECT_TRUE(b.eval("document.getElementById('newKeyAsk').hidden").get<bool>());
  EXPECT_EQ(f_.cipher.replaceCalls.load(), 1);
  EXPECT_EQ(f_.config.get().streamKey, "live_new_key");
  // The browser's own note of the 409 answer is the only one.
  for (const auto& e : b.errors()) EXPECT_NE(e.find("409"), std::string::npos) << e;
}

// The addresses OBS needs name the control server's real port (the test's
// own, never 7265) and the RTMP port of listenAddr, in every tab that shows
// them.
TEST_F(WholePanel, AddressesUseTheRealPorts) {
  Config c = defaultConfig();
  c.streamKey = "live_key";
  c.listenAddr = "127.0.0.1:1940";
  f_.config.set(c);
  f_.start();
  Browser b;
  open(b, "fr");
  const std::string base = f_.base();  // http://127.0.0.1:<port>
  ASSERT_NE(base.find(":7265"), base.size() - 5);
  struct Where {
    const char* tab;
    const char* selector;
    std::string want;
  };
  const std::vector<Where> cases = {
      {"infos", "#rtmpUrl", "rtmp://localhost:1940/live"},
      {"infos", "#panel-infos code[data-src='/']", base},
      {"infos", "#panel-infos code[data-src='/alertbox']", base + "/alertbox"},
      {"infos", "#panel-infos code[data-src='/overlay']", base + "/overlay"},
      {"alerts", "#panel-alerts code[data-src='/alertbox']", base + "/alertbox"},
      {"overlay", "#panel-overlay code[data-src='/subgoal']", base + "/subgoal"},
      {"overlay", "#panel-overlay code[data-src='/faceit']", base + "/faceit"},
  };
  for (const auto& w : cases) {
    SCOPED_TRACE(w.selector);
    showTab(b, w.tab);
    const std::string q = std::string("document.querySelector(\"") + w.selector + "\")";
    ASSERT_TRUE(b.waitFor(q + " && " + q + ".textContent === " + json(w.want).dump()))
        << b.eval(q + " && " + q + ".textContent").dump();
  }
  // No address of the page still names the fixed defaults.
  EXPECT_EQ(b.eval("[...document.querySelectorAll('code')].filter(c => "
                   "/localhost:7265|:1935\\//.test(c.textContent)).length"),
            0);
  EXPECT_EQ(b.errors(), std::vector<std::string>{});
}

// Every choice list is readable: its options carry their own dark
// background and light text (the Linux window draws the open list with
// them), with a contrast of at least 4.5:1.
TEST_F(WholePanel, SelectListsAreReadable) {
  Config c = defaultConfig();
  c.streamKey = "live_key";
  f_.config.set(c);
  f_.start();
  Browser b;
  open(b, "fr");
  json bad = b.eval(R"JS((() => {
    const rgb = s => (s.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => [r, g, b].map(v => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    }).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
    const out = [];
    const selects = document.querySelectorAll('select');
    for (const sel of selects) {
      for (const o of [sel, ...sel.options]) {
        const cs = getComputedStyle(o);
        const fg = rgb(cs.color), bg = rgb(cs.backgroundColor);
        const opaque = bg.length === 3 || (bg.length === 4 && bg[3] === 1);
        const l1 = lum(fg), l2 = opaque ? lum(bg) : 1;  // unset: the system's white list
        const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
        if (!opaque || ratio < 4.5)
          out.push((sel.id || '?') + ':' + (o === sel ? '' : o.value) + ' ' + cs.color + ' on ' +
                   cs.backgroundColor);
      }
    }
    return { count: selects.length, bad: out };
  })())JS");
  EXPECT_GE(bad["count"].get<int>(), 10);
  EXPECT_EQ(bad["bad"], json::array());
}

TEST_F(WholePanel, ChatAndServiceTextIsShownLiterally) {
  Config c = defaultConfig();
  c.streamKey = "live_key";
  f_.config.set(c);
  f_.start();
  Browser b;
  open(b, "en");
  showTab(b, "giveaway");
  ASSERT_TRUE(b.waitFor("document.querySelectorAll('#gwParticipants span').length === 2"));
  showTab(b, "bot");
  ASSERT_TRUE(b.waitFor("document.querySelector('#pollView h3')"));
  showTab(b, "settings");
  ASSERT_TRUE(b.waitFor("document.getElementById('faceitStatus').textContent !== '…'"));

  EXPECT_EQ(b.eval("document.querySelector('#gwParticipants span').firstChild.nodeValue"),
            kEvilLogin);
  EXPECT_EQ(text(b, "gwWinnerMsgs"), kEvilMessage);
  EXPECT_EQ(text(b, "botStatus"),
            std::string("🟢 BrivoBot active and moderator on #") + kEvilChannel);
  EXPECT_EQ(b.eval("document.querySelector('#pollView h3').textContent"),
            std::string("Poll running: ") + kEvilQuestion);
  EXPECT_EQ(text(b, "faceitStatus"), std::string(kEvilNick) + " — level 7 · 1510 Elo");
  // Nothing of it became markup, nothing of it ran.
  EXPECT_EQ(b.eval("document.querySelectorAll('#gwParticipants *:not(span, small), "
                   "#gwWinnerList img, #gwWinnerMsgs script, #pollView b, #pollView i, "
                   "#botStatus i, #faceitStatus u').length"),
            0);
  EXPECT_EQ(b.eval("window.__pwned === undefined"), true);
  EXPECT_EQ(b.errors(), std::vector<std::string>{});
}

// The ingest key card: the streamer draws a key and sees it for OBS, the
// OBS advice follows, a reloaded page holds the key only once asked, and
// turning it off brings back "any key".
TEST_F(WholePanel, IngestKeyIsDrawnShownOnDemandAndTurnedOff) {
  f_.start();
  Browser b;
  open(b, "en");
  auto hidden = [&](const std::string& id) {
    return b.eval("document.getElementById('" + id + "').hidden").get<bool>();
  };
  showTab(b, "settings");
  ASSERT_TRUE(b.waitFor("document.getElementById('ingestNew').textContent === 'Generate a key'"))
      << text(b, "ingestNew");
  EXPECT_TRUE(hidden("ingestOff"));
  EXPECT_TRUE(hidden("ingestKeyRow"));
  EXPECT_FALSE(hidden("obsKeyFree"));
  EXPECT_EQ(text(b, "obsKeyFree"), "Stream key: anything (e.g. test)");

  b.eval("document.getElementById('ingestNew').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('ingestKey').textContent.startsWith('brivo_')"));
  const std::string key = f_.config.get().ingestKey;
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(text(b, "ingestKey"), key);
  EXPECT_FALSE(hidden("ingestKeyRow"));
  EXPECT_EQ(text(b, "ingestMsg"),
            "New key ✓: paste it into OBS (Stream Key); the old one no longer works.");
  EXPECT_EQ(text(b, "ingestNew"), "Replace the key");
  EXPECT_TRUE(hidden("obsKeyFree"));
  EXPECT_FALSE(hidden("obsKeyIngest"));
  EXPECT_EQ(text(b, "obsKeyIngest"), "Stream key: the key given in Settings → Stream key for OBS");

  // A new page knows a key is set, not the key, until asked.
  b.reload();
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent !== '…'"));
  showTab(b, "settings");
  ASSERT_TRUE(b.waitFor("!document.getElementById('ingestShow').hidden"));
  EXPECT_EQ(b.eval("document.documentElement.outerHTML.includes(" + json(key).dump() + ")"), false);
  EXPECT_EQ(text(b, "ingestShow"), "Show the key");
  b.eval("document.getElementById('ingestShow').click()");
  ASSERT_TRUE(
      b.waitFor("document.getElementById('ingestKey').textContent === " + json(key).dump()));
  EXPECT_TRUE(hidden("ingestShow"));

  b.eval("document.getElementById('ingestOff').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('ingestNew').textContent === 'Generate a key'"));
  EXPECT_EQ(f_.config.get().ingestKey, "");
  EXPECT_TRUE(hidden("ingestKeyRow"));
  EXPECT_FALSE(hidden("obsKeyFree"));
  EXPECT_EQ(text(b, "ingestMsg"), "Key turned off: OBS may publish with any stream key.");
  EXPECT_EQ(errorsBut(b, {}), std::vector<std::string>{});
}

TEST_F(WholePanel, SectionsWhoseLoadFailedAreNeverSavedBack) {
  Config c = defaultConfig();
  c.streamKey = "live_key";
  f_.config.set(c);
  features_.sectionsFail = true;
  features_.botServerOk = false;
  f_.start();
  Browser b;
  open(b, "en");

  // The sub goal and the rank cards could not be read: the settings' save
  // posts the settings alone, and the card's own save refuses.
  showTab(b, "overlay");
  showTab(b, "settings");
  ASSERT_TRUE(b.waitFor("document.getElementById('streamKey').placeholder !== ''"));
  b.eval("document.getElementById('save').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('saveMsg').textContent === 'saved ✓'"))
      << text(b, "saveMsg");
  showTab(b, "overlay");
  b.eval("document.getElementById('faceitSave').click()");
  EXPECT_EQ(text(b, "faceitMsg"), "Settings not loaded: nothing was saved.");
  b.eval("document.getElementById('valorantSave').click()");
  EXPECT_EQ(text(b, "valorantMsg"), "Settings not loaded: nothing was saved.");
  EXPECT_EQ(features_.postsTo("/subgoal/config"), 0u);
  EXPECT_EQ(features_.postsTo("/faceit/config"), 0u);
  EXPECT_EQ(features_.postsTo("/valorant/config"), 0u);

  // Once they can be read, the same save posts them with what was read.
  features_.sectionsFail = false;
  showTab(b, "overlay");
  ASSERT_TRUE(b.waitFor("document.getElementById('sgGoal').value === '50'"));
  showTab(b, "settings");
  b.eval("document.getElementById('saveMsg').textContent = ''");
  b.eval("document.getElementById('save').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('saveMsg').textContent === 'saved ✓'"));
  ASSERT_EQ(features_.postsTo("/subgoal/config"), 1u);
  {
    std::lock_guard lk(features_.mu);
    for (auto& p : features_.posted)
      if (p.rfind("/subgoal/config ", 0) == 0) {
        auto j = json::parse(p.substr(16));
        EXPECT_EQ(j["goal"], 50);
        EXPECT_EQ(j["enabled"], true);
      }
  }

  // The bot settings came from this PC only (service unreachable): an edit
  // is still saved on this PC, the service's error shown beside it.
  showTab(b, "bot");
  ASSERT_TRUE(b.waitFor("document.querySelectorAll('#cmdList .listRow').length === 1"));
  EXPECT_EQ(b.eval("document.querySelector('#panel-bot .botSaveMsg').textContent"),
            "⚠ BrivoBot server unreachable: the settings of this PC are shown. Your changes are "
            "saved here and sent to the server once it is back.");
  b.eval(
      "(() => { const t = document.getElementById('b_bannedWords'); t.value = 'spam';"
      " t.dispatchEvent(new Event('input', {bubbles: true})); })()");
  ASSERT_TRUE(
      b.waitFor("document.querySelector('#panel-bot .botSaveMsg').textContent.startsWith("
                "'✓ saved on this PC')"));
  EXPECT_EQ(b.eval("document.querySelector('#panel-bot .botSaveMsg').textContent"),
            "✓ saved on this PC — ⚠ 24/7 part (commands, timers, moderation, chat alerts) NOT "
            "saved on the server: HTTP 503 (sent to the server once it is back)");
  EXPECT_EQ(features_.postsTo("/bot/config"), 1u);
  // The service is back: the page reads the settings again by itself (on
  // its next refresh); the server has sent them what was saved here.
  features_.botServerOk = true;
  ASSERT_TRUE(
      b.waitFor("document.querySelector('#panel-bot .botSaveMsg').textContent.startsWith("
                "'BrivoBot server reachable again')"));
  EXPECT_EQ(b.eval("document.querySelector('#panel-bot .botSaveMsg').textContent"),
            "BrivoBot server reachable again: the settings saved on this PC were sent to it.");
  EXPECT_EQ(features_.postsTo("/bot/config"), 1u);
  EXPECT_EQ(features_.postsTo("/bot/config/push"), 1u);
  // Edits are saved as ever.
  b.eval(
      "(() => { const t = document.getElementById('b_bannedWords'); t.value = 'spam';"
      " t.dispatchEvent(new Event('input', {bubbles: true})); })()");
  ASSERT_TRUE(
      b.waitFor("document.querySelector('#panel-bot .botSaveMsg').textContent === "
                "'✓ saved automatically'"));
  EXPECT_EQ(features_.postsTo("/bot/config"), 2u);
  EXPECT_EQ(errorsBut(b, {"/subgoal/config", "/faceit/config", "/valorant/config"}),
            std::vector<std::string>{});
}

TEST_F(WholePanel, UpdateButtonOnlyOnceTheServiceTellsOfANewerVersion) {
  f_.start();  // no key, no account: the panel opens on the settings
  Browser b;
  open(b, "fr");
  ASSERT_TRUE(b.waitFor("document.getElementById('panel-settings').classList.contains('active')"));
  // The service has said "1.9.0", this very version: no offer.
  ASSERT_TRUE(b.waitFor("document.getElementById('updateCard').dataset.latest === '1.9.0'"));
  EXPECT_EQ(b.eval("document.getElementById('updateCard').hidden"), true);

  // Six hours later the service knows of 1.9.1.
  service_.reply("/api/version", 200, R"({"latest":"1.9.1"})", "application/json");
  clock_.advance(update::kCheckEvery);
  ASSERT_TRUE(b.waitFor("!document.getElementById('updateCard').hidden", std::chrono::seconds(30)));
  EXPECT_EQ(text(b, "updateText"), "Nouvelle version disponible : 1.9.1 (installée : 1.9.0)");
  // Linux has no installer to start: the button tells how to update.
  b.eval("document.getElementById('updateBtn').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('updateMsg').classList.contains('bad')"));
  EXPECT_EQ(text(b, "updateMsg"), update::kManualUpdateText);
  b.eval(
      "(() => { const l = document.getElementById('lang'); l.value = 'en';"
      " l.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(text(b, "updateText"), "New version available: 1.9.1 (installed: 1.9.0)");
  EXPECT_EQ(text(b, "updateMsg").rfind("On Linux, Brivo does not update itself", 0), 0u);
  EXPECT_EQ(errorsBut(b, {"/update"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace brivo::test
