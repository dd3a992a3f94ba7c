// The control panel and the delay badge in headless Chromium against a real
// control server.
#include <gtest/gtest.h>

#include <mutex>

#include "control/cdp.h"
#include "control/control_fixture.h"

namespace brivo::test {
namespace {

using json = nlohmann::json;

std::string text(Browser& b, const std::string& id) {
  return b.eval("document.getElementById('" + id + "').textContent").get<std::string>();
}

// A streamer with a key, OBS publishing, live.
void streaming(ControlFixture& f) {
  Config c = defaultConfig();
  c.streamKey = "live_key";
  f.config.set(c);
  f.status.stOBSConnected = true;
  f.status.stFillerEnabled = true;
}

// The page's errors, but for the 404s of the routes of features this
// fixture does not start: the giveaway and sub goal (bot feature), the rank
// cards and the update offer.
std::vector<std::string> pageErrors(Browser& b) {
  const char* absent[] = {"/giveaway/status", "/subgoal/config", "/subgoal/state",
                          "/faceit/config",   "/faceit/state",   "/valorant/config",
                          "/update/check"};
  std::vector<std::string> out;
  for (const auto& e : b.errors()) {
    bool missing = false;
    for (const char* path : absent)
      missing = missing || (e.find("status of 404") != std::string::npos && e.ends_with(path));
    if (!missing) out.push_back(e);
  }
  return out;
}

TEST(PanelPage, LoadsCleanAndApplyingADelayUpdatesTheStateCardAtOnce) {
  ControlFixture f;
  streaming(f);
  f.start();
  Browser b;
  b.navigate(f.base() + "/");
  // English by default; the delay tab opens because a key is stored.
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '🔴 LIVE'"))
      << text(b, "stateText");
  EXPECT_EQ(b.eval("document.title"), "Brivo — Twitch Delay Control");
  EXPECT_EQ(b.eval("document.querySelector('#panel-delay').classList.contains('active')"), true);
  EXPECT_EQ(text(b, "obsText"), "OBS connected");
  EXPECT_EQ(b.eval("document.querySelector('[data-tab=delay]').textContent"), "Live / Delay");
  // Every tab in order, the HUD's too: CS2 has one.
  EXPECT_EQ(b.eval("[...document.querySelectorAll('#tabs button')].filter(x => !x.hidden)"
                   ".map(x => x.dataset.tab).join(',')"),
            "delay,giveaway,bot,alerts,overlay,hud,settings,infos");
  EXPECT_EQ(b.eval("document.getElementById('logo').naturalWidth > 0"), true);

  // Refreshes run every 30 s while OBS is connected: the card must change
  // because of the action, well before the next one.
  b.eval("document.querySelector('#presets [data-sec=\"30\"]').click()");
  EXPECT_EQ(text(b, "selLabel"), "30 s");
  b.eval("document.getElementById('apply').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '⏱ DELAYED 30 s'",
                        std::chrono::seconds(20)))
      << text(b, "stateText");
  EXPECT_EQ(f.status.delayNs.load(), 30'000'000'000);
  ASSERT_TRUE(f.regens.waitFor(1));

  // The slider chooses in steps of 5.
  b.eval(
      "(() => { const s = document.getElementById('slider'); s.value = '45';"
      " s.dispatchEvent(new Event('input')); })()");
  EXPECT_EQ(text(b, "selLabel"), "45 s");

  // The relay error line.
  f.status.setRelayErr("dial : connexion refusée");
  b.eval("document.getElementById('fillerOn').click()");  // an action refreshes at once
  ASSERT_TRUE(b.waitFor("!document.getElementById('relayErr').hidden"));
  EXPECT_EQ(text(b, "relayErr"), "⚠ Twitch: dial : connexion refusée");
  EXPECT_FALSE(f.status.stFillerEnabled.load());

  b.screenshot(screenshotDir() / "panel_delay.png");
  EXPECT_EQ(pageErrors(b), std::vector<std::string>{});
}

// The panel's script is its modules alone: no inline script, and nothing of
// it on the page's global object but the one test hook.
TEST(PanelPage, ScriptIsModulesWithOneTestHookAndNoOtherGlobal) {
  ControlFixture f;
  streaming(f);
  f.start();
  Browser b;
  b.navigate(f.base() + "/");
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '🔴 LIVE'"));
  EXPECT_EQ(b.eval("[...document.scripts].map(s => s.type + ' ' + s.getAttribute('src') + ' ' +"
                   " s.textContent.trim().length)"),
            json({"module /control/main.js 0"}));
  // What the page added to a fresh window's globals (frames, by index, left
  // aside: the HUD tab's frame).
  EXPECT_EQ(b.eval(R"JS((() => {
    const fresh = document.createElement('iframe');
    document.body.append(fresh);
    const before = new Set(Object.getOwnPropertyNames(fresh.contentWindow));
    fresh.remove();
    return Object.getOwnPropertyNames(window).filter(n => !before.has(n) && !/^\d+$/.test(n));
  })())JS"),
            json({"brivoPanelTest"}));
  EXPECT_EQ(b.eval("Object.keys(brivoPanelTest).sort().join(',')"),
            "english,gwRefresh,loadRank,refresh,setLang,showTab,sourceText,tr");
  EXPECT_EQ(b.eval("Object.isFrozen(brivoPanelTest)"), true);
  EXPECT_EQ(pageErrors(b), std::vector<std::string>{});
}

TEST(PanelPage, LanguageSwitchTranslatesAndSurvivesAReload) {
  ControlFixture f;
  streaming(f);
  f.start();
  Browser b;
  b.navigate(f.base() + "/");
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '🔴 LIVE'"));
  EXPECT_EQ(b.eval("localStorage.getItem('brivoLang')"), json());

  b.eval(
      "(() => { const l = document.getElementById('lang'); l.value = 'fr';"
      " l.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(text(b, "stateText"), "🔴 DIRECT");
  EXPECT_EQ(b.eval("document.querySelector('[data-tab=delay]').textContent"), "Direct / Différé");
  EXPECT_EQ(b.eval("document.getElementById('apply').textContent"), "Appliquer ce différé");
  EXPECT_EQ(b.eval("document.title"), "Brivo — contrôle du différé");
  EXPECT_EQ(b.eval("localStorage.getItem('brivoLang')"), "fr");

  b.reload();
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '🔴 DIRECT'"))
      << text(b, "stateText");
  EXPECT_EQ(b.eval("document.getElementById('lang').value"), "fr");
  EXPECT_EQ(b.eval("document.querySelector('[data-tab=settings]').textContent"), "Paramètres");
  // Text written later by the page is French too, then English after a switch.
  f.status.delayNs = 60'000'000'000;
  b.eval("document.getElementById('fillerOn').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '⏱ DIFFÉRÉ 60 s'"));
  b.eval(
      "(() => { const l = document.getElementById('lang'); l.value = 'en';"
      " l.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(text(b, "stateText"), "⏱ DELAYED 60 s");
  EXPECT_EQ(b.eval("document.querySelector('[data-tab=settings]').textContent"), "Settings");
  EXPECT_EQ(pageErrors(b), std::vector<std::string>{});
}

// The Dump button, in the control window's own size (760 × 880): large,
// beside the delay on the first screen, disabled while nothing is held,
// erasing the seconds it shows once per click, and the status telling of
// the last dump.
TEST(PanelPage, DumpButtonFollowsTheDelayAndErasesTheSecondsItShows) {
  ControlFixture f;
  streaming(f);
  f.start();
  // The publishing buffer, as the relay registers it: it holds 20 s.
  std::mutex mu;
  std::vector<std::int64_t> asked;
  struct Target {
    DumpTargets& targets;
    std::uint64_t id;
    ~Target() { targets.remove(id); }
  } target{f.status.dumpTargets, f.status.dumpTargets.add([&](std::int64_t ms) {
             std::lock_guard lk(mu);
             asked.push_back(ms);
             return std::min<std::int64_t>(ms, 20000);
           })};
  auto askedNow = [&] {
    std::lock_guard lk(mu);
    return asked;
  };
  Browser b;
  b.call("Emulation.setDeviceMetricsOverride",
         {{"width", 760}, {"height", 880}, {"deviceScaleFactor", 1}, {"mobile", false}});
  b.navigate(f.base() + "/");
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '🔴 LIVE'"));
  const std::string dump = "document.getElementById('dump')";
  // Live: nothing is held, the button is there but does nothing.
  EXPECT_EQ(b.eval(dump + ".disabled"), true);
  EXPECT_EQ(b.eval(dump + ".textContent.trim()"), "DUMP 10 s");
  EXPECT_EQ(text(b, "dumpLast"), "No dump since Brivo started.");
  b.eval(dump + ".click()");

  // Large, on the first screen, beside the state of the delay.
  json box = b.eval(R"JS((() => {
    const r = document.getElementById('dump').getBoundingClientRect();
    const s = document.getElementById('stateText').getBoundingClientRect();
    const i = document.getElementById('dumpSec').getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, w: r.width, h: r.height,
             beside: r.left >= s.right && r.top < s.bottom && r.bottom > s.top,
             input: i.width > 0 && i.bottom <= innerHeight && i.right <= innerWidth,
             fontPx: parseFloat(getComputedStyle(document.getElementById('dump')).fontSize) };
  })())JS");
  EXPECT_GE(box["h"].get<double>(), 48) << box.dump();
  EXPECT_GE(box["w"].get<double>(), 150) << box.dump();
  EXPECT_GE(box["fontPx"].get<double>(), 20) << box.dump();
  EXPECT_TRUE(box["left"].get<double>() >= 0 && box["right"].get<double>() <= 760 &&
              box["bottom"].get<double>() <= 880)
      << box.dump();
  EXPECT_EQ(box["beside"], true) << box.dump();
  EXPECT_EQ(box["input"], true) << box.dump();

  // A delay from the panel: the button works, for the seconds it shows,
  // never more than the delay.
  b.eval("document.querySelector('#presets [data-sec=\"30\"]').click()");
  b.eval("document.getElementById('apply').click()");
  ASSERT_TRUE(b.waitFor(dump + ".disabled === false")) << text(b, "stateText");
  auto setSeconds = [&](const std::string& v) {
    b.eval("(() => { const i = document.getElementById('dumpSec'); i.value = '" + v +
           "'; i.dispatchEvent(new Event('input')); })()");
  };
  setSeconds("45");
  EXPECT_EQ(b.eval(dump + ".textContent.trim()"), "DUMP 30 s");
  setSeconds("5");
  EXPECT_EQ(b.eval(dump + ".textContent.trim()"), "DUMP 5 s");
  b.screenshot(screenshotDir() / "panel_dump_760x880.png");
  // A double click erases once.
  b.eval(dump + ".click(); " + dump + ".click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('dumpMsg').textContent !== ''"));
  EXPECT_EQ(text(b, "dumpMsg"), "Dump: 5 s removed from the delay.");
  ASSERT_TRUE(b.waitFor("document.getElementById('dumpLast').textContent.startsWith('Last')"));
  EXPECT_EQ(text(b, "dumpLast"), "Last dump: 5 s (total: 5 s)");
  EXPECT_EQ(askedNow(), (std::vector<std::int64_t>{5000}));
  EXPECT_EQ(f.status.delayNs.load(), 30'000'000'000);  // the delay stays
  EXPECT_TRUE(f.log->contains(">>> [web] Effacement : 5 s retirées du différé."));

  // Dumps add up; in French too.
  b.eval(
      "(() => { const l = document.getElementById('lang'); l.value = 'fr';"
      " l.dispatchEvent(new Event('change')); })()");
  setSeconds("");  // empty: the default
  EXPECT_EQ(b.eval(dump + ".textContent.trim()"), "DUMP 10 s");
  EXPECT_EQ(text(b, "dumpLast"), "Dernier effacement : 5 s (total : 5 s)");
  b.eval(dump + ".click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('dumpLast').textContent.includes('total : 15 s')"))
      << text(b, "dumpLast");
  EXPECT_EQ(text(b, "dumpMsg"), "Effacement : 10 s retirées du différé.");
  EXPECT_EQ(text(b, "dumpLast"), "Dernier effacement : 10 s (total : 15 s)");
  EXPECT_EQ(askedNow(), (std::vector<std::int64_t>{5000, 10000}));

  // The delay went back to live elsewhere (the console): the server's refusal
  // is shown, and the button follows.
  f.status.delayNs = 0;
  b.eval(dump + ".click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('dumpMsg').classList.contains('bad')"));
  EXPECT_EQ(text(b, "dumpMsg"), "rien à effacer : pas de différé");
  ASSERT_TRUE(b.waitFor(dump + ".disabled === true"));
  EXPECT_EQ(askedNow().size(), 2u);
  b.eval(
      "(() => { const l = document.getElementById('lang'); l.value = 'en';"
      " l.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(text(b, "dumpMsg"), "nothing to erase: no delay");
  // In a narrow OBS dock the button goes under the state, whole.
  b.call("Emulation.setDeviceMetricsOverride",
         {{"width", 380}, {"height", 700}, {"deviceScaleFactor", 1}, {"mobile", false}});
  EXPECT_EQ(b.eval("(() => { const r = document.getElementById('dump').getBoundingClientRect();"
                   " return r.left >= 0 && r.right <= innerWidth && r.width >= 150; })()"),
            true);
  b.screenshot(screenshotDir() / "panel_dump_380_dock.png");
  // No error but the refused POST.
  auto errors = pageErrors(b);
  std::erase_if(errors, [](const std::string& e) {
    return e.find("status of 409") != std::string::npos && e.ends_with("/dump?sec=10");
  });
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST(PanelPage, SettingsSaveKeepsTheStoredKeyAndUploadsAFiller) {
  ControlFixture f;
  // Settings the panel does not show: a save must leave them as they are.
  Config start = defaultConfig();
  start.listenAddr = ":1940";
  start.twitchAddr = "rtmps://ingest.example.test:443";
  start.twitchApp = "relay";
  start.hlCounterColor = "#00ff00";
  start.highlights = true;
  f.config.set(start);
  f.start();
  Browser b;
  b.navigate(f.base() + "/");
  // No key and no account: the settings tab opens, and saving asks for a key.
  ASSERT_TRUE(b.waitFor("document.getElementById('panel-settings').classList.contains('active')"));
  ASSERT_TRUE(
      b.waitFor("document.getElementById('streamKey').placeholder === "
                "'Paste your Twitch stream key'"));
  b.eval("document.getElementById('save').click()");
  EXPECT_EQ(text(b, "saveMsg"),
            "Connect your Twitch account (recommended) or enter your stream key.");
  EXPECT_FALSE(fileExists(f.dir / "config.json"));

  // The replay and progressive rows show only for their transitions.
  auto shown = [&](const char* id) {
    return b.eval(std::string("getComputedStyle(document.getElementById('") + id +
                  "')).display !== 'none'");
  };
  EXPECT_EQ(shown("replayRow"), false);
  EXPECT_EQ(shown("progressiveRow"), false);
  b.eval(
      "(() => { const s = document.getElementById('transitionUp'); s.value = 'replay';"
      " s.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(shown("replayRow"), true);
  EXPECT_EQ(shown("progressiveRow"), false);

  b.eval("document.getElementById('streamKey').value = 'live_typed'");
  b.eval(
      "(() => { const l = document.getElementById('overlayLabel'); l.value = 'RETARD';"
      " l.dispatchEvent(new Event('input')); })()");
  EXPECT_EQ(text(b, "badgePreviewText"), "RETARD 30 s");
  b.eval("document.getElementById('save').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('saveMsg').textContent === 'saved ✓'"))
      << text(b, "saveMsg");
  Config c = f.config.get();
  EXPECT_EQ(c.streamKey, "live_typed");
  EXPECT_EQ(c.overlayLabel, "RETARD");
  EXPECT_EQ(c.transitionUp, "replay");
  EXPECT_EQ(c.replayWindowSec, 10);
  EXPECT_EQ(c.hlCardColor, "#f0641e");
  EXPECT_EQ(c.listenAddr, ":1940");
  EXPECT_EQ(c.twitchAddr, "rtmps://ingest.example.test:443");
  EXPECT_EQ(c.twitchApp, "relay");
  EXPECT_EQ(c.hlCounterColor, "#00ff00");
  EXPECT_TRUE(c.highlights);
  ASSERT_TRUE(
      b.waitFor("document.getElementById('streamKey').placeholder === "
                "'Key stored — leave empty to keep it'"));
  EXPECT_EQ(b.eval("document.getElementById('streamKey').value"), "");

  // Saving again with the field empty keeps the stored key.
  b.eval("document.getElementById('save').click()");
  ASSERT_TRUE(b.waitFor("document.getElementById('saveMsg').textContent === 'saved ✓'"));
  EXPECT_EQ(f.config.get().streamKey, "live_typed");

  // A real image picked in the file field reaches the filler.
  TempDir images;
  makePng(images.path());
  b.setFile("#fillerPick", images.path() / "red.png");
  ASSERT_TRUE(
      b.waitFor("document.getElementById('fillerName').textContent === "
                "'filler_source.png'"))
      << text(b, "fillerMsg");
  EXPECT_EQ(text(b, "fillerMsg"), "Filler replaced: red.png (240 frames)");
  EXPECT_EQ(readText(f.dir / "filler_source.png"), readText(images.path() / "red.png"));
  EXPECT_TRUE(f.status.activeFiller.load());
  b.screenshot(screenshotDir() / "panel_settings.png");
  EXPECT_EQ(pageErrors(b), std::vector<std::string>{});
}

// The dump's hot key in the settings tab: saved in its usual form, or the
// server's reason shown, in either language, and nothing saved.
TEST(PanelPage, DumpHotkeyFieldSavesTheChordOrSaysWhyNot) {
  ControlFixture f;
  streaming(f);
  f.start();
  Browser b;
  b.navigate(f.base() + "/");
  ASSERT_TRUE(b.waitFor("document.getElementById('stateText').textContent === '🔴 LIVE'"));
  b.eval("brivoPanelTest.showTab('settings')");
  ASSERT_TRUE(b.waitFor("document.getElementById('overlayLabel').value !== ''"));
  const std::string field = "document.getElementById('dumpHotkey')";
  EXPECT_EQ(b.eval(field + ".value"), "");
  EXPECT_EQ(b.eval(field + ".labels[0].textContent"), "Global hot key");
  EXPECT_EQ(b.eval(field + ".placeholder"), "e.g. Ctrl+Alt+D");
  EXPECT_EQ(b.eval(field + ".getBoundingClientRect().width > 100"), true);

  auto saveWith = [&](const std::string& v) {
    b.eval("(() => { document.getElementById('saveMsg').textContent = ''; " + field +
           ".value = " + json(v).dump() + "; document.getElementById('save').click(); })()");
    return b.waitFor("document.getElementById('saveMsg').textContent !== ''");
  };
  ASSERT_TRUE(saveWith(" alt + ctrl + d "));
  EXPECT_EQ(text(b, "saveMsg"), "saved ✓");
  EXPECT_EQ(f.config.get().dumpHotkey, "Ctrl+Alt+D");
  // Read back in its usual form.
  ASSERT_TRUE(b.waitFor(field + ".value === 'Ctrl+Alt+D'")) << b.eval(field + ".value");

  ASSERT_TRUE(saveWith("D"));
  EXPECT_EQ(b.eval("document.getElementById('saveMsg').classList.contains('bad')"), true);
  EXPECT_EQ(text(b, "saveMsg"),
            "invalid hot key “D”: add Ctrl, Alt or Win, otherwise every program would lose that "
            "key");
  EXPECT_EQ(f.config.get().dumpHotkey, "Ctrl+Alt+D");
  b.eval(
      "(() => { const l = document.getElementById('lang'); l.value = 'fr';"
      " l.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(text(b, "saveMsg"),
            "raccourci invalide « D » : ajoute Ctrl, Alt ou Win, sinon la touche serait prise à "
            "tous les programmes");
  EXPECT_EQ(b.eval(field + ".labels[0].textContent"), "Raccourci clavier global");
  ASSERT_TRUE(saveWith("Ctrl+Alt+F"));
  EXPECT_EQ(text(b, "saveMsg"),
            "raccourci invalide « Ctrl+Alt+F » : il sert déjà à l'overlay HUD in-game");
  // Emptied: no hot key.
  ASSERT_TRUE(saveWith(""));
  EXPECT_EQ(text(b, "saveMsg"), "enregistré ✓");
  EXPECT_EQ(f.config.get().dumpHotkey, "");
  // Only the provoked refusals.
  std::vector<std::string> errors;
  for (const auto& e : pageErrors(b))
    if (e.find("status of 400") == std::string::npos) errors.push_back(e);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST(PanelPage, TwitchAccountRowFollowsTheConnection) {
  ControlFixture f;
  Config c = defaultConfig();
  c.oauthRefreshToken = "rt_panel";
  c.twitchUserId = "4242";
  c.twitchLogin = "streamer_panel";
  f.config.set(c);
  f.start();
  Browser b;
  b.navigate(f.base() + "/");
  auto shown = [&](const char* id) {
    return b.eval(std::string("getComputedStyle(document.getElementById('") + id +
                  "')).display !== 'none'");
  };
  // Connected: the login, a switch button and the disconnect button.
  ASSERT_TRUE(b.waitFor("document.getElementById('twitchLogin').textContent === 'streamer_panel'"))
      << text(b, "twitchLogin");
  EXPECT_EQ(shown("twitchLogin"), true);
  EXPECT_EQ(shown("twitchSwitch"), true);
  EXPECT_EQ(shown("twitchDisconnect"), true);
  EXPECT_EQ(shown("twitchConnect"), false);
  EXPECT_EQ(shown("twitchOff"), false);
  EXPECT_EQ(text(b, "twitchDisconnect"), "Disconnect");
  EXPECT_EQ(text(b, "twitchSwitch"), "Switch account");

  // Signed out: "not connected" and the sign-in button, in both languages.
  c.oauthRefreshToken.clear();
  c.twitchLogin.clear();
  f.config.set(c);
  b.eval("document.getElementById('fillerOn').click()");  // an action refreshes at once
  ASSERT_TRUE(b.waitFor("document.getElementById('twitchLogin').hidden"));
  EXPECT_EQ(shown("twitchConnect"), true);
  EXPECT_EQ(shown("twitchOff"), true);
  EXPECT_EQ(shown("twitchDisconnect"), false);
  EXPECT_EQ(shown("twitchSwitch"), false);
  EXPECT_EQ(text(b, "twitchConnect"), "Sign in with Twitch");
  EXPECT_EQ(text(b, "twitchOff"), "Not connected");
  b.eval(
      "(() => { const l = document.getElementById('lang'); l.value = 'fr';"
      " l.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(text(b, "twitchConnect"), "Se connecter avec Twitch");
  EXPECT_EQ(text(b, "twitchOff"), "Non connecté");
  EXPECT_EQ(pageErrors(b), std::vector<std::string>{});
}

TEST(BadgePage, ShowsTheDelayInTheBadgeColoursAndHidesAtZero) {
  ControlFixture f;
  f.status.delayNs = 30'000'000'000;
  f.start();
  Browser b;
  b.navigate(f.base() + "/overlay");
  ASSERT_TRUE(b.waitFor("document.getElementById('text').textContent === 'DIFFÉRÉ 30 s'"));
  auto style = b.eval(
      "(() => { const p = getComputedStyle(document.getElementById('pill'));"
      " const d = getComputedStyle(document.getElementById('dot'));"
      " return {display: p.display, color: p.color, bg: p.backgroundColor,"
      " border: p.borderTopColor, width: p.borderTopWidth, size: p.fontSize, dot: "
      "d.backgroundColor,"
      " anim: d.animationDuration, page: getComputedStyle(document.body).backgroundColor}; })()");
  EXPECT_EQ(style["display"], "flex");
  EXPECT_EQ(style["color"], "rgb(255, 255, 255)");
  EXPECT_EQ(style["bg"], "rgba(18, 20, 26, 0.78)");
  EXPECT_EQ(style["border"], "rgb(90, 169, 255)");
  EXPECT_EQ(style["width"], "2px");
  EXPECT_EQ(style["size"], "22px");
  EXPECT_EQ(style["dot"], "rgb(90, 169, 255)");
  EXPECT_EQ(style["anim"], "1.4s");
  EXPECT_EQ(style["page"], "rgba(0, 0, 0, 0)");
  b.screenshot(screenshotDir() / "badge.png", true);

  // Settings changes show on the next poll; the delay rounds to whole seconds.
  Config c = defaultConfig();
  c.overlayLabel = "RETARD";
  c.overlayAccentColor = "#ff0000";
  c.overlaySize = 30;
  f.config.set(c);
  f.status.delayNs = 44'600'000'000;
  ASSERT_TRUE(b.waitFor("document.getElementById('text').textContent === 'RETARD 45 s'"));
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('pill')).borderTopColor"),
            "rgb(255, 0, 0)");
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('pill')).fontSize"), "30px");

  f.status.delayNs = 0;
  ASSERT_TRUE(b.waitFor("getComputedStyle(document.getElementById('pill')).display === 'none'"));
  EXPECT_EQ(pageErrors(b), std::vector<std::string>{});
}

}  // namespace
}  // namespace brivo::test
