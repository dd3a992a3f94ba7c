// The Bot and Alerts tabs of the control panel in headless Chromium: every
// setting is saved automatically (once, a second after the last edit) with
// the list rules, reaches bot.json and the companion stand-in, and comes back
// after a reload.
#include <gtest/gtest.h>

#include "bot/routes.h"
#include "common/files.h"
#include "control/cdp.h"
#include "control/panel_page.h"
#include "twitch/oauth_standins.h"

namespace brivo::bot {
namespace {

using nlohmann::json;

// Every plain setting as the test types it into the tabs.
json typedSettings() {
  return {{"commandsEnabled", true},
          {"timersEnabled", true},
          {"timerGapMinutes", 3},
          {"timerGapLines", 7},
          {"modEnabled", true},
          {"blockLinks", true},
          {"bannedWords", "spam, arnaque"},
          {"timeoutSec", 120},
          {"exemptSubs", true},
          {"exemptVips", false},
          {"alertsEnabled", true},
          {"followAlerts", true},
          {"subTemplate", "Merci {user} !"},
          {"resubTemplate", "{user} x{months}"},
          {"giftTemplate", "Cadeau de {user}"},
          {"raidTemplate", "Raid {user} {viewers}"},
          {"followTemplate", "Bienvenue {user}"},
          {"whisperEnabled", true},
          {"whisperSubMsg", "Merci {user} 💜"},
          {"whisperGiftMsg", "Merci {count} {user}"},
          {"clipEnabled", true},
          {"clipAccess", "mods"},
          {"clipAllowSpam", true},
          {"dumpCommand", true},
          {"soundsEnabled", true},
          {"soundVolume", 65},
          {"subSound", "sub.mp3"},
          {"subSoundVol", 90},
          {"followSound", "follow.ogg"},
          {"followSoundVol", 40},
          {"raidSound", "sub.mp3"},
          {"raidSoundVol", 70},
          {"visualsEnabled", true},
          {"visualStyle", "neon"},
          {"visualColor", "#ff8800"},
          {"visualDuration", 9},
          {"visualSubText", "S {user}"},
          {"visualFollowText", "F <b>{user}</b>"},
          {"visualRaidText", "R {user} {count}"},
          {"visualGiftText", "G {count}"},
          {"visualBitsText", "B {count}"},
          {"visualSubImage", "carte.png"},
          {"visualFollowImage", ""},
          {"visualRaidImage", "carte.png"},
          {"visualGiftImage", ""},
          {"visualBitsImage", "carte.png"},
          {"visualSubMode", "image"},
          {"visualFollowMode", ""},
          {"visualRaidMode", ""},
          {"visualGiftMode", ""},
          {"visualBitsMode", "image"}};
}

// Types the settings and the list rows (incomplete rows included, which the
// save drops), then fires one input event.
const char* kFill = R"JS(
(function (want) {
  for (const k of Object.keys(want)) {
    const el = document.getElementById('b_' + k);
    if (!el) throw new Error('no field for ' + k);
    if (el.type === 'checkbox') el.checked = want[k]; else el.value = String(want[k]);
  }
  function row(list, add, values) {
    document.getElementById(add).click();
    const r = [...document.querySelectorAll('#' + list + ' .listRow')].pop();
    for (const [sel, v] of Object.entries(values)) {
      const el = r.querySelector(sel);
      if (el.type === 'checkbox') el.checked = v; else el.value = v;
    }
  }
  row('cmdList', 'cmdAdd', { '.cmdTrigger': ' !discord ', '.cmdResponse': 'discord.gg/brivo', '.cmdMod': true });
  row('cmdList', 'cmdAdd', { '.cmdTrigger': '!vide', '.cmdResponse': '  ' });
  row('timerList', 'timerAdd', { '.timerMessage': 'Suivez-moi', '.timerMinutes': '10' });
  row('timerList', 'timerAdd', { '.timerMessage': 'Jamais', '.timerMinutes': '0' });
  row('giftTierList', 'giftTierAdd', { '.tierMin': '5', '.tierFile': 'follow.ogg' });
  row('giftTierList', 'giftTierAdd', { '.tierMin': '50' });
  row('bitsTierList', 'bitsTierAdd', { '.tierFile': 'sub.mp3', '.tierVol': '30' });
  document.getElementById('b_bannedWords').dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})
)JS";

// What the tabs show: every [data-bot] field and the list rows.
const char* kRead = R"JS(
(function () {
  const out = {};
  for (const el of document.querySelectorAll('[data-bot]')) {
    const k = el.dataset.bot;
    out[k] = el.type === 'checkbox' ? el.checked : el.dataset.int !== undefined ? Number(el.value) : el.value;
  }
  const rows = (list, f) => [...document.querySelectorAll('#' + list + ' .listRow')].map(f);
  const q = (r, s) => r.querySelector(s);
  out.commands = rows('cmdList', r => ({ trigger: q(r, '.cmdTrigger').value, response: q(r, '.cmdResponse').value, modOnly: q(r, '.cmdMod').checked }));
  out.timers = rows('timerList', r => ({ message: q(r, '.timerMessage').value, minutes: Number(q(r, '.timerMinutes').value), minLines: Number(q(r, '.timerLines').value) }));
  for (const [k, list] of [['giftTiers', 'giftTierList'], ['bitsTiers', 'bitsTierList']])
    out[k] = rows(list, r => ({ min: Number(q(r, '.tierMin').value), file: q(r, '.tierFile').value, volume: Number(q(r, '.tierVol').value) }));
  return out;
})()
)JS";

TEST(BotPanel, EverySettingSavesAutomaticallyAndComesBack) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "sounds");
  std::filesystem::create_directories(dir / "alertimages");
  test::writeText(dir / "sounds" / "sub.mp3", "a");
  test::writeText(dir / "sounds" / "follow.ogg", "b");
  test::writeText(dir / "alertimages" / "carte.png", "c");

  // The companion service keeps what it is sent and answers it back.
  test::StandIn svc;
  auto stored = std::make_shared<json>();
  auto pushes = std::make_shared<std::atomic<int>>(0);
  *stored = json(botFields().toJson(defaultBotConfig()));
  svc.on("/api/botconfig", [stored, pushes](const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body);
    if (j.contains("config")) {
      *stored = j["config"];
      ++*pushes;
      res.set_content("{}", "application/json");
    } else {
      res.set_content(json{{"config", *stored}}.dump(), "application/json");
    }
  });
  http::Client http;
  ConfigStore store;
  SystemClock clock;
  auto log = std::make_shared<MemoryLogger>();
  companion::BotRemote remote(companion::BotRemoteDeps{http, store, clock, *log, {}, svc.base()});
  BotDeps deps;
  deps.dataDir = dir.path();
  BotEngine engine(std::move(deps));
  engine.load();
  web::Routes routes;
  registerBotRoutes(routes, {engine, remote, dir.path(), log});
  control::registerPanelPage(routes, {});
  test::RouteServer server(routes);

  test::Browser b;
  b.navigate(server.base() + "/");
  b.eval("brivoPanelTest.setLang('fr'); brivoPanelTest.showTab('alerts'); true");
  const std::string loaded =
      "document.getElementById('b_timeoutSec').value === '600' && "
      "document.querySelectorAll('#b_subSound option').length === 3";
  ASSERT_TRUE(b.waitFor(loaded)) << json(b.errors()).dump(1);
  EXPECT_EQ(b.eval("document.getElementById('b_subTemplate').value"), "Merci {user} pour le sub !");
  EXPECT_EQ(b.eval("document.getElementById('b_clipAccess').value"), "all");
  EXPECT_EQ(b.eval("document.getElementById('b_visualColor').value"), "#9146ff");

  json want = typedSettings();
  ASSERT_EQ(b.eval(std::string(kFill) + "(" + want.dump() + ")"), true);
  ASSERT_TRUE(
      b.waitFor("document.querySelector('.botSaveMsg').textContent === "
                "'✓ enregistré automatiquement'"));
  EXPECT_EQ(pushes->load(), 1);  // one save for the whole burst of edits

  want["commands"] = {
      {{"trigger", "!discord"}, {"response", "discord.gg/brivo"}, {"modOnly", true}}};
  want["timers"] = {{{"message", "Suivez-moi"}, {"minutes", 10}, {"minLines", 0}}};
  want["giftTiers"] = {{{"min", 5}, {"file", "follow.ogg"}, {"volume", 100}}};
  want["bitsTiers"] = {{{"min", 1}, {"file", "sub.mp3"}, {"volume", 30}}};
  json saved = json::parse(test::readText(dir / "bot.json"));
  EXPECT_EQ(saved.size(), 55u);
  for (auto& [k, v] : want.items()) EXPECT_EQ(saved[k], v) << k;
  EXPECT_EQ((*stored)["bannedWords"], "spam, arnaque");
  EXPECT_EQ((*stored)["commands"], want["commands"]);
  EXPECT_FALSE(stored->contains("dumpCommand"));  // this PC's only

  // A new page shows every stored value again.
  b.reload();
  b.eval("brivoPanelTest.showTab('bot'); true");
  ASSERT_TRUE(b.waitFor("document.getElementById('b_timeoutSec').value === '120'"));
  json shown = b.eval(kRead);
  for (auto& [k, v] : want.items()) EXPECT_EQ(shown[k], v) << k;
  EXPECT_EQ(shown.size(), 55u);
  EXPECT_EQ(pushes->load(), 1);  // loading saves nothing
  const std::string dumpLabel = "document.querySelector('label[for=b_dumpCommand]').textContent";
  EXPECT_EQ(b.eval(dumpLabel), "Commande !dump active (modérateurs et toi)");
  b.eval("brivoPanelTest.setLang('en'); true");
  EXPECT_EQ(b.eval(dumpLabel), "!dump command on (moderators and you)");
  EXPECT_EQ(b.eval("document.getElementById('b_dumpCommand').getBoundingClientRect().width > 0"),
            true);
  // Script errors fail the test; the routes of other features (/status,
  // /config, /logo.png) are not served here.
  for (const auto& e : b.errors())
    if (e.find("Failed to load resource") == std::string::npos) ADD_FAILURE() << e;
}

// The companion service down: an edit is still saved on this PC (bot.json)
// with the service's error shown beside it, and the service receives it as
// soon as it answers again; the page then shows this PC's newer settings,
// not the service's older copy.
TEST(BotPanel, SettingsSavedWhileTheServiceIsDownReachItWhenItIsBack) {
  test::TempDir dir;
  test::StandIn svc;
  auto down = std::make_shared<std::atomic<bool>>(true);
  auto stored = std::make_shared<json>(json(botFields().toJson(defaultBotConfig())));
  auto pushes = std::make_shared<std::atomic<int>>(0);
  svc.on("/api/botconfig", [=](const httplib::Request& req, httplib::Response& res) {
    if (*down) {
      res.status = 503;
      return;
    }
    auto j = json::parse(req.body);
    if (j.contains("config")) {
      *stored = j["config"];
      ++*pushes;
      res.set_content("{}", "application/json");
    } else {
      res.set_content(json{{"config", *stored}}.dump(), "application/json");
    }
  });
  http::Client http;
  ConfigStore store;
  SystemClock clock;
  auto log = std::make_shared<MemoryLogger>();
  companion::BotRemote remote(companion::BotRemoteDeps{http, store, clock, *log, {}, svc.base()});
  BotDeps deps;
  deps.dataDir = dir.path();
  BotEngine engine(std::move(deps));
  engine.load();
  web::Routes routes;
  registerBotRoutes(routes, {engine, remote, dir.path(), log});
  control::registerPanelPage(routes, {});
  test::RouteServer server(routes);

  test::Browser b;
  b.navigate(server.base() + "/");
  b.eval("brivoPanelTest.setLang('fr'); brivoPanelTest.showTab('bot'); true");
  ASSERT_TRUE(
      b.waitFor("document.getElementById('b_timeoutSec').value === '600' && "
                "document.querySelector('.botSaveMsg').textContent.startsWith('⚠')"));
  EXPECT_EQ(b.eval("document.querySelector('.botSaveMsg').textContent"),
            "⚠ Serveur BrivoBot injoignable : réglages de ce PC affichés. Tes modifications sont "
            "enregistrées ici et envoyées au serveur dès son retour.");

  b.eval(
      "const w = document.getElementById('b_bannedWords'); w.value = 'hors ligne';"
      "w.dispatchEvent(new Event('input', { bubbles: true })); true");
  ASSERT_TRUE(b.waitFor(
      "document.querySelector('.botSaveMsg').textContent.startsWith('✓ enregistré sur ce PC')"));
  const std::string said = b.eval("document.querySelector('.botSaveMsg').textContent");
  EXPECT_NE(said.find("NON enregistrée sur le serveur : "), std::string::npos) << said;
  EXPECT_NE(said.find("(envoi au serveur dès son retour)"), std::string::npos) << said;
  EXPECT_EQ(json::parse(test::readText(dir / "bot.json"))["bannedWords"], "hors ligne");
  EXPECT_TRUE(engine.pushPending());
  EXPECT_EQ(pushes->load(), 0);

  // Back: a look at the settings shows this PC's, still waiting, and sends
  // nothing; the retry task's next turn sends them.
  *down = false;
  b.reload();
  b.eval("brivoPanelTest.setLang('fr'); brivoPanelTest.showTab('bot'); true");
  ASSERT_TRUE(b.waitFor("document.getElementById('b_bannedWords').value === 'hors ligne'"));
  EXPECT_EQ(pushes->load(), 0);
  EXPECT_TRUE(engine.pushPending());
  ASSERT_TRUE(pushBotConfig(engine, remote, *log));
  EXPECT_EQ(pushes->load(), 1);
  EXPECT_EQ((*stored)["bannedWords"], "hors ligne");
  EXPECT_FALSE(engine.pushPending());
  EXPECT_TRUE(log->contains("Réglages du bot envoyés au serveur BrivoBot, de nouveau joignable."));
  EXPECT_EQ(b.eval("document.querySelector('.botSaveMsg').textContent"), "");

  // In English the service's error reads in English too.
  *down = true;
  b.eval(
      "brivoPanelTest.setLang('en'); const v = document.getElementById('b_bannedWords'); v.value = "
      "'x';"
      "v.dispatchEvent(new Event('input', { bubbles: true })); true");
  ASSERT_TRUE(b.waitFor(
      "document.querySelector('.botSaveMsg').textContent.startsWith('✓ saved on this PC')"));
  EXPECT_NE(b.eval("document.querySelector('.botSaveMsg').textContent")
                .get<std::string>()
                .find("(sent to the server once it is back)"),
            std::string::npos);
  for (const auto& e : b.errors())
    if (e.find("Failed to load resource") == std::string::npos) ADD_FAILURE() << e;
}

}  // namespace
}  // namespace brivo::bot
