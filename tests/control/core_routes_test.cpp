// The core routes' behaviour: delay, filler switch, settings with their keep
// rules, followed game and the filler upload, through real requests.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/strings.h"
#include "control/control_fixture.h"
#include "relay/ffmpeg.h"
#include "relay/filler.h"

namespace brivo::test {
namespace {

using nlohmann::json;

struct DelayCase {
  std::string query;
  int status;
  int64_t delayNs;    // expected after the request (unchanged on error)
  std::string regen;  // expected regeneration seconds, "" for none
};

TEST(DelayRoute, ClampsAndRejects) {
  ControlFixture f;
  f.start();
  const std::vector<DelayCase> cases = {
      {"?sec=30", 204, 30'000'000'000, "30"},    {"?sec=12.5", 204, 12'500'000'000, "12"},
      {"?sec=301", 204, 300'000'000'000, "300"}, {"?sec=0", 204, 0, "0"},
      {"?sec=-1", 400, 7'000'000'000, ""},       {"", 400, 7'000'000'000, ""},
      {"?sec=", 400, 7'000'000'000, ""},         {"?sec=abc", 400, 7'000'000'000, ""},
      {"?sec=NaN", 400, 7'000'000'000, ""},      {"?sec=0x10", 400, 7'000'000'000, ""},
  };
  size_t regens = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    f.status.delayNs = 7'000'000'000;
    auto r = f.client().Post(("/delay" + c.query).c_str(), "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(f.status.delayNs.load(), c.delayNs);
    if (c.status == 400) EXPECT_EQ(r->body, "paramètre 'sec' invalide\n");
    if (!c.regen.empty()) {
      ASSERT_TRUE(f.regens.waitFor(++regens));
      EXPECT_EQ(f.regens.items().back(), c.regen);
    }
  }
  EXPECT_EQ(f.regens.items().size(), regens);
  EXPECT_TRUE(f.log->contains(">>> [web] Délai réglé sur 12.5 s"));
  EXPECT_TRUE(f.log->contains(">>> [web] Délai réglé sur 300.0 s"));
}

// The buffer stands in as a target holding `heldMs` of stream.
TEST(DumpRoute, ErasesWhatTheDelayHoldsAndReportsIt) {
  ControlFixture f;
  f.start();
  std::vector<std::int64_t> asked;
  std::int64_t heldMs = 6000;
  auto id = f.status.dumpTargets.add([&](std::int64_t ms) {
    asked.push_back(ms);
    const std::int64_t took = std::min(ms, heldMs);
    heldMs -= took;
    return took;
  });
  struct Case {
    std::string query;
    double delaySec;
    int status;
    std::int64_t askedMs;   // of the buffer; -1: not asked
    std::int64_t dumpedMs;  // answered
  };
  const std::vector<Case> cases = {
      {"", 20, 200, 10000, 6000},    // default 10 s; only 6 s were held
      {"?sec=5", 20, 200, 5000, 0},  // nothing left
      {"?sec=abc", 20, 400, -1, 0}, {"?sec=0", 20, 400, -1, 0},      {"?sec=2.5", 20, 400, -1, 0},
      {"?sec=9", 0, 409, -1, 0},    {"?sec=30", 4, 200, 4000, 4000},  // at most the delay
      {"", 3, 200, 3000, 3000},  // the whole delay when shorter than 10 s
  };
  std::int64_t total = 0, last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " at " + std::to_string(c.delaySec));
    if (c.query == "?sec=30") heldMs = 8000;
    if (c.delaySec == 3) heldMs = 8000;
    requestDelay(f.status, c.delaySec);
    const std::size_t before = asked.size();
    auto r = f.client().Post(("/dump" + c.query).c_str(), "", "text/plain");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, c.status) << r->body;
    if (c.askedMs < 0) {
      EXPECT_EQ(asked.size(), before);
      if (c.status == 400) EXPECT_EQ(r->body, "paramètre 'sec' invalide\n");
      if (c.status == 409) EXPECT_EQ(r->body, "rien à effacer : pas de différé\n");
      continue;
    }
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back(), c.askedMs);
    auto j = json::parse(r->body);
    EXPECT_EQ(j["dumpedMs"].get<std::int64_t>(), c.dumpedMs);
    EXPECT_DOUBLE_EQ(j["delaySec"].get<double>(), c.delaySec);
    EXPECT_EQ(f.status.delayNs.load(), static_cast<int64_t>(c.delaySec * 1e9));  // unchanged
    total += c.dumpedMs;
    last = c.dumpedMs;
  }
  f.status.dumpTargets.remove(id);
  auto st = json::parse(f.client().Get("/status")->body);
  EXPECT_EQ(st["lastDumpMs"].get<std::int64_t>(), last);
  EXPECT_EQ(st["dumpedTotalMs"].get<std::int64_t>(), total);
  EXPECT_TRUE(f.log->contains(">>> [web] Effacement : 6 s retirées du différé."));
  EXPECT_TRUE(f.log->contains(">>> [web] Effacement : 0 s retirées du différé."));
  // A side effect: GET is refused.
  requestDelay(f.status, 20);
  EXPECT_EQ(f.client().Get("/dump?sec=5")->status, 405);
}

TEST(FillerRoute, OnlyTrueSwitchesItOn) {
  ControlFixture f;
  f.start();
  auto cli = f.client();
  EXPECT_EQ(cli.Post("/filler?on=true", "", "text/plain")->status, 204);
  EXPECT_TRUE(f.status.stFillerEnabled.load());
  EXPECT_EQ(cli.Post("/filler?on=1", "", "text/plain")->status, 204);
  EXPECT_FALSE(f.status.stFillerEnabled.load());
  EXPECT_TRUE(f.log->contains(">>> [web] Filler activé"));
  EXPECT_TRUE(f.log->contains(">>> [web] Filler désactivé"));
  EXPECT_FALSE(fileExists(f.dir / "config.json"));  // the switch is not saved
}

TEST(StatusRoute, SnapshotOfTheStatusValuesAndSettings) {
  ControlFixture f;
  Config c = defaultConfig();
  c.streamKey = "live_123";
  c.game = "valorant";
  c.overlayLabel = "RETARD";
  f.config.set(c);
  f.status.delayNs = 45'700'000'000;
  f.status.stOBSConnected = true;
  f.status.stMode = 1;
  f.status.setRelayErr("dial : refusé");
  f.status.framesReceived = 5400;
  f.status.framesAired = 3000;
  f.start();
  auto j = json::parse(f.client().Get("/status")->body);
  EXPECT_EQ(j["framesReceived"], 5400);
  EXPECT_EQ(j["framesAired"], 3000);
  EXPECT_DOUBLE_EQ(j["delaySec"].get<double>(), 45.7);
  EXPECT_EQ(j["obsConnected"], true);
  EXPECT_EQ(j["mode"], "filler");
  EXPECT_EQ(j["hasTwitchKey"], true);
  EXPECT_EQ(j["twitchConnected"], false);
  EXPECT_EQ(j["game"], "valorant");
  EXPECT_EQ(j["gameCaps"]["eloSource"], "rankapi");
  EXPECT_EQ(j["gameCaps"]["hud"], false);
  EXPECT_EQ(j["games"], json::parse(R"([{"value":"cs2","label":"Counter-Strike 2"},
                                       {"value":"valorant","label":"Valorant"}])"));
  EXPECT_EQ(j["twitchRelayError"], "dial : refusé");
  EXPECT_EQ(j["version"], "1.9.0");
  EXPECT_EQ(j["overlayLabel"], "RETARD");
  EXPECT_EQ(j["overlayOpacity"], 78);
  EXPECT_EQ(j["overlaySize"], 22);

  c.streamKey = kStreamKeyPlaceholder;
  c.game = "tetris";
  f.config.set(c);
  j = json::parse(f.client().Get("/status")->body);
  EXPECT_EQ(j["hasTwitchKey"], false);
  EXPECT_EQ(j["game"], "cs2");
}

// The body the panel sends, with overrides.
json panelBody(json overrides = json::object()) {
  json b = {{"listenAddr", ":1935"},
            {"twitchAddr", "rtmps://live.twitch.tv:443"},
            {"twitchApp", "app"},
            {"streamKey", ""},
            {"fillerFile", "filler_source.png"},
            {"fillerWidth", 1280},
            {"fillerHeight", 720},
            {"fillerFps", 30},
            {"transitionUp", "replay"},
            {"transitionDown", "progressive"},
            {"progressivePercent", 25},
            {"replayWindowSec", 15},
            {"overlayLabel", "DIFFÉRÉ"},
            {"overlayTextColor", "#ffffff"},
            {"overlayBgColor", "#000000"},
            {"overlayAccentColor", "#ff0000"},
            {"overlayOpacity", 50},
            {"overlaySize", 30},
            {"highlights", true},
            {"highlightsMineOnly", false},
            {"hlCounterX", 3},
            {"hlCounterY", 80},
            {"hlCardColor", ""},
            {"hlResolution", ""}};
  b.update(overrides);
  return b;
}

TEST(ConfigRoute, GetNeverShowsTheSecrets) {
  ControlFixture f;
  Config c = defaultConfig();
  c.streamKey = "live_SECRET_KEY";
  c.oauthRefreshToken = "refresh_SECRET_TOKEN";
  c.twitchLogin = "streamer";
  f.config.set(c);
  f.status.stFillerEnabled = true;
  f.start();
  auto r = f.client().Get("/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << r->body;
  auto j = json::parse(r->body);
  EXPECT_EQ(j["hasStreamKey"], true);
  EXPECT_EQ(j["twitchConnected"], true);
  EXPECT_EQ(j["twitchLogin"], "streamer");
  EXPECT_EQ(j["fillerEnabled"], true);
  EXPECT_EQ(j["hlCardSize"], 40);
  EXPECT_EQ(j["overlayLabel"], "DIFFÉRÉ");
  EXPECT_FALSE(j.contains("streamKey"));
  EXPECT_FALSE(j.contains("oauthRefreshToken"));
}

// The ingest key is drawn, shown and turned off by its own POST routes; GET
// /config only tells whether one is set, POST /config never changes it, and
// the key is never logged.
TEST(IngestKeyRoutes, DrawShowAndTurnOff) {
  ControlFixture f;
  std::uint8_t next = 10;
  f.random = [&next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = next++;
    return true;
  };
  f.start();
  auto cli = f.client();
  auto hasKey = [&] {
    auto r = cli.Get("/config");
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->body.find("brivo_"), std::string::npos) << r->body;
    return json::parse(r->body).at("hasIngestKey").get<bool>();
  };
  auto post = [&](const std::string& path) {
    auto r = cli.Post(path, "", "application/json");
    EXPECT_TRUE(r && r->status == 200) << path;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << path;
    return json::parse(r->body).at("ingestKey").get<std::string>();
  };
  EXPECT_FALSE(hasKey());
  EXPECT_EQ(post("/ingest-key"), "");
  // Side effects and the key itself: never on a GET.
  for (const char* path : {"/ingest-key", "/ingest-key/new", "/ingest-key/off"})
    EXPECT_EQ(cli.Get(path)->status, 405) << path;

  const std::string key = post("/ingest-key/new");
  EXPECT_EQ(key, "brivo_KLMNOPQRSTUVWXYZabcdefgh");
  EXPECT_EQ(f.config.get().ingestKey, key);
  EXPECT_TRUE(hasKey());
  EXPECT_EQ(post("/ingest-key"), key);
  // Kept in config.json for the next start.
  EXPECT_EQ(json::parse(readText(f.dir / "config.json")).at("ingestKey"), key);

  // The settings form neither shows nor changes it.
  auto r = cli.Post("/config", panelBody({{"ingestKey", "brivo_fromTheBody"}}).dump(),
                    "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  EXPECT_EQ(f.config.get().ingestKey, key);

  const std::string replaced = post("/ingest-key/new");
  EXPECT_NE(replaced, key);
  EXPECT_EQ(f.config.get().ingestKey, replaced);

  EXPECT_EQ(post("/ingest-key/off"), "");
  EXPECT_EQ(f.config.get().ingestKey, "");
  EXPECT_FALSE(hasKey());
  EXPECT_EQ(post("/ingest-key"), "");

  EXPECT_TRUE(f.log->contains(">>> [web] Nouvelle clé d'ingest"));
  EXPECT_TRUE(f.log->contains(">>> [web] Clé d'ingest retirée"));
  for (const auto& line : f.log->lines())
    EXPECT_EQ(line.msg.find("brivo_"), std::string::npos) << line.msg;
}

TEST(IngestKeyRoutes, FailuresAnswer500AndChangeNothing) {
  struct Case {
    const char* what;
    bool configIsAFolder;  // config.json cannot be replaced by a file
    bool randomFails;
    std::string want;
  };
  for (const Case& c :
       {Case{"save", true, false, "écriture échouée : "},
        Case{"randomness", false, true, "clé d'ingest : source aléatoire indisponible"}}) {
    SCOPED_TRACE(c.what);
    ControlFixture f;
    if (c.configIsAFolder) std::filesystem::create_directory(f.dir / "config.json");
    if (c.randomFails) f.random = [](std::span<std::uint8_t>) { return false; };
    f.start();
    auto r = f.client().Post("/ingest-key/new", "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.rfind(c.want, 0), 0u) << r->body;
    EXPECT_EQ(f.config.get().ingestKey, "");
  }
}

TEST(ConfigRoute, PostKeepRules) {
  ControlFixture f;
  Config cur = defaultConfig();
  cur.streamKey = "live_stored";
  cur.oauthRefreshToken = "refresh_stored";
  cur.twitchUserId = "42";
  cur.twitchLogin = "streamer";
  cur.hlCardColor = "#2f80ed";
  cur.hlQuality = "moyenne";
  cur.hlCardSize = 55;
  f.config.set(cur);
  f.start();

  // Empty key, unknown game, no hlCounterColor, tokens sent by the page.
  json body = panelBody({{"game", "tetris"},
                         {"oauthRefreshToken", "forged"},
                         {"twitchUserId", "1"},
                         {"twitchLogin", "intruder"}});
  auto r = f.client().Post("/config", body.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body), json({{"gameChanged", false}}));
  Config now = f.config.get();
  EXPECT_EQ(now.streamKey, "live_stored");
  EXPECT_EQ(now.oauthRefreshToken, "refresh_stored");
  EXPECT_EQ(now.twitchUserId, "42");
  EXPECT_EQ(now.twitchLogin, "streamer");
  EXPECT_EQ(now.game, "cs2");
  EXPECT_EQ(now.hlCounterColor, "#ffcc00");  // left out of the body: kept
  EXPECT_EQ(now.hlCardColor, "#2f80ed");
  EXPECT_EQ(now.hlResolution, "source");
  EXPECT_EQ(now.hlQuality, "moyenne");
  EXPECT_EQ(now.hlCardSize, 55);
  EXPECT_EQ(now.fillerWidth, 1280);
  EXPECT_EQ(now.transitionUp, "replay");
  EXPECT_EQ(now.overlayAccentColor, "#ff0000");
  EXPECT_TRUE(f.status.stHighlightsEnabled.load());
  EXPECT_FALSE(f.status.hlMineOnly.load());
  EXPECT_TRUE(f.log->contains(">>> [web] Réglages enregistrés."));

  // What was saved is the new record, the key enciphered.
  auto saved = json::parse(readText(f.dir / "config.json"));
  EXPECT_EQ(saved["streamKey"], "dpapi:" + base64Encode("sealed:live_stored"));
  EXPECT_EQ(saved["overlayOpacity"], 50);
  EXPECT_EQ(saved["hlCounterColor"], "#ffcc00");

  // A new key and a known game replace the old ones.
  body = panelBody({{"streamKey", "live_new"}, {"game", "valorant"}, {"hlCardSize", 0}});
  r = f.client().Post("/config", body.dump(), "application/json");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), json({{"gameChanged", true}}));
  now = f.config.get();
  EXPECT_EQ(now.streamKey, "live_new");
  EXPECT_EQ(now.game, "valorant");
  EXPECT_EQ(now.hlCardSize, 55);
}

// A custom RTMP port, ingest or colour is never reset by a body that leaves
// it out (the panel sends only what it shows; tools send one field).
TEST(ConfigRoute, PostKeepsWhatTheBodyLeavesOut) {
  ControlFixture f;
  Config cur = defaultConfig();
  cur.listenAddr = ":1940";
  cur.twitchAddr = "rtmps://ingest.example.test:443";
  cur.twitchApp = "relay";
  cur.hlCounterColor = "#00ff00";
  f.config.set(cur);
  f.start();
  auto r = f.client().Post("/config", R"({"overlayLabel":"LIVE+","overlaySize":null})",
                           "application/json");
  ASSERT_EQ(r->status, 200);
  Config now = f.config.get();
  EXPECT_EQ(now.overlayLabel, "LIVE+");
  Config expected = cur;
  expected.overlayLabel = "LIVE+";
  EXPECT_EQ(now, expected);
  auto saved = json::parse(readText(f.dir / "config.json"));
  EXPECT_EQ(saved["listenAddr"], ":1940");
  EXPECT_EQ(saved["twitchAddr"], "rtmps://ingest.example.test:443");
  EXPECT_EQ(saved["hlCounterColor"], "#00ff00");
  EXPECT_EQ(saved["overlaySize"], 22);
}

// A file that once lost its addresses is repaired from the panel: emptied
// addresses are the defaults, never "" (which no publish could dial).
TEST(ConfigRoute, EmptiedAddressesAreTheDefaults) {
  ControlFixture f;
  Config cur = defaultConfig();
  cur.twitchAddr = "rtmps://ingest.example.test:443";
  f.config.set(cur);
  f.start();
  auto r = f.client().Post("/config", R"({"listenAddr":"","twitchAddr":"","twitchApp":""})",
                           "application/json");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(f.config.get(), defaultConfig());
  auto saved = json::parse(readText(f.dir / "config.json"));
  EXPECT_EQ(saved["twitchAddr"], "rtmps://live.twitch.tv:443");
  EXPECT_EQ(saved["listenAddr"], ":1935");
  EXPECT_EQ(saved["twitchApp"], "app");
}

TEST(ConfigRoute, UndecodableBodiesChangeNothing) {
  ControlFixture f;
  f.start();
  Config before = f.config.get();
  for (const char* body :
       {"{", "[]", "42", R"({"fillerWidth":"large"})", R"({"highlights":"yes"})",
        R"({"overlaySize":22.5})", R"({"game":7})", R"({"fillerFps":99999999999})"}) {
    SCOPED_TRACE(body);
    auto r = f.client().Post("/config", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "JSON invalide\n");
  }
  EXPECT_EQ(f.config.get(), before);
  EXPECT_FALSE(fileExists(f.dir / "config.json"));
}

// The dump's hot key is saved in its usual form; one that cannot be a hot
// key refuses the whole save with the reason, in French.
TEST(ConfigRoute, DumpHotkeyIsWrittenBackOrRefused) {
  ControlFixture f;
  f.start();
  int told = 0;
  f.config.changed.listen([&] { ++told; });
  auto r = f.client().Post("/config", panelBody({{"dumpHotkey", " alt + ctrl + d "}}).dump(),
                           "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(f.config.get().dumpHotkey, "Ctrl+Alt+D");
  EXPECT_EQ(json::parse(readText(f.dir / "config.json"))["dumpHotkey"], "Ctrl+Alt+D");
  EXPECT_EQ(json::parse(f.client().Get("/config")->body)["dumpHotkey"], "Ctrl+Alt+D");
  EXPECT_EQ(told, 1);  // the hot key's watcher hears of it

  const std::pair<const char*, const char*> refused[] = {
      {"D",
       "dumpHotkey : raccourci invalide « D » : ajoute Ctrl, Alt ou Win, sinon la touche "
       "serait prise à tous les programmes"},
      {"Ctrl+Alt+Entrée",
       "dumpHotkey : raccourci invalide « Ctrl+Alt+Entrée » : touche "
       "« Entrée » inconnue"},
      {"ctrl+alt+f",
       "dumpHotkey : raccourci invalide « Ctrl+Alt+F » : il sert déjà à l'overlay "
       "HUD in-game"},
  };
  for (auto [typed, why] : refused) {
    SCOPED_TRACE(typed);
    r = f.client().Post("/config", panelBody({{"dumpHotkey", typed}, {"overlaySize", 40}}).dump(),
                        "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, std::string(why) + "\n");
    EXPECT_EQ(f.config.get().dumpHotkey, "Ctrl+Alt+D");
    EXPECT_NE(f.config.get().overlaySize, 40);  // nothing of that body was kept
  }
  EXPECT_EQ(told, 1);

  // Emptied: no hot key.
  r = f.client().Post("/config", R"({"dumpHotkey":""})", "application/json");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(f.config.get().dumpHotkey, "");
}

TEST(ConfigRoute, AFailedSaveAnswers500AndChangesNothing) {
  ControlFixture f;
  std::filesystem::create_directory(f.dir / "config.json");  // cannot be replaced by a file
  f.start();
  Config before = f.config.get();
  auto r = f.client().Post("/config", panelBody({{"game", "valorant"}}).dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.rfind("écriture échouée : ", 0), 0u) << r->body;
  EXPECT_EQ(f.config.get(), before);

  r = f.client().Post("/game", R"({"game":"valorant"})", "application/json");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(f.config.get().game, "cs2");
}

TEST(GameRoute, ChangesTheFollowedGame) {
  ControlFixture f;
  f.start();
  auto r = f.client().Post("/game", R"({"game":"valorant"})", "application/json");
  ASSERT_EQ(r->status, 200);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["game"], "valorant");
  EXPECT_EQ(j["gameCaps"]["label"], "Valorant");
  EXPECT_EQ(j["gameChanged"], true);
  EXPECT_EQ(f.config.get().game, "valorant");
  EXPECT_EQ(json::parse(readText(f.dir / "config.json"))["game"], "valorant");
  EXPECT_TRUE(f.log->contains(">>> [web] Jeu suivi : valorant"));

  r = f.client().Post("/game", R"({"game":"valorant"})", "application/json");
  EXPECT_EQ(json::parse(r->body)["gameChanged"], false);

  for (const char* body : {R"({"game":"tetris"})", "{", R"({"game":1})", "{}"}) {
    SCOPED_TRACE(body);
    r = f.client().Post("/game", body, "application/json");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "jeu inconnu\n");
  }
  EXPECT_EQ(f.config.get().game, "valorant");
}

httplib::Result upload(ControlFixture& f, const std::string& name, const std::string& data) {
  httplib::MultipartFormDataItems items = {{"file", data, name, "application/octet-stream"},
                                           {"note", "hello", "", ""}};
  return f.client().Post("/filler-upload", items);
}

TEST(FillerUpload, ARealImageReachesTheFiller) {
  ControlFixture f;
  f.status.delayNs = 12'500'000'000;
  f.start();
  TempDir images;
  std::string png = makePng(images.path());
  ASSERT_GT(png.size(), 8u);
  auto r = upload(f, "Mon Image.PNG", png);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body),
            json({{"name", "Mon Image.PNG"}, {"file", "filler_source.PNG"}, {"frames", 240}}));
  EXPECT_EQ(readText(f.dir / "filler_source.PNG"), png);
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.built.size(), 1u);
    EXPECT_EQ(f.built[0], f.dir / "filler_source.PNG");
  }
  auto active = f.status.activeFiller.load();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->frames.size(), 240u);
  EXPECT_TRUE(f.status.stFillerEnabled.load());
  EXPECT_EQ(f.config.get().fillerFile, "filler_source.PNG");
  EXPECT_EQ(json::parse(readText(f.dir / "config.json"))["fillerFile"], "filler_source.PNG");
  ASSERT_TRUE(f.regens.waitFor(1));
  EXPECT_EQ(f.regens.items()[0], "12");
  EXPECT_TRUE(f.log->contains(">>> [web] Filler remplacé : Mon Image.PNG (240 frames)"));
  // No temporary file is left behind.
  for (auto& e : std::filesystem::directory_iterator(f.dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(FillerUpload, TheFillerServiceRendersTheUploadedImage) {
  ControlFixture f;
  Config c = defaultConfig();
  c.fillerWidth = 320;  // small and slow: quick to render
  c.fillerHeight = 180;
  c.fillerFps = 10;
  f.config.set(c);
  relay::FFmpegOptions fo;
  fo.dataDir = f.dir.path();
  fo.allowDownload = false;
  relay::FFmpegTool ff(fo, f.log);
  relay::FillerServiceOptions so;
  so.dataDir = f.dir.path();
  relay::FillerService svc(f.status, f.config, ff, f.log, so);
  f.filler.build = [&](const std::filesystem::path& src) { return svc.buildClip(src); };
  f.filler.regenForDelay = [&](int sec) { svc.regenFillerForDelay(sec); };
  f.start();

  TempDir images;
  auto r = upload(f, "red.png", makePng(images.path()));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto active = f.status.activeFiller.load();
  ASSERT_TRUE(active);
  EXPECT_GT(active->frames.size(), 10u);
  ASSERT_TRUE(active->videoSeqHeader);
  EXPECT_FALSE(active->videoSeqHeader->empty());
  EXPECT_EQ(json::parse(r->body)["frames"], active->frames.size());
  EXPECT_TRUE(fileExists(f.dir / "filler_generated.flv"));

  f.server.reset();
  svc.waitIdle();
}

TEST(FillerUpload, StoredNamesStayInTheDataDirectory) {
  ControlFixture f;
  f.start();
  const std::vector<std::pair<std::string, std::string>> names = {
      {"image", "filler_source.bin"},
      {"../../evil.png", "filler_source.png"},
      {"C:\\Users\\me\\clip.mp4", "filler_source.mp4"},
      {"x.png/..", "filler_source.bin"},
      {"a.p:ng", "filler_source.bin"},
  };
  for (auto& [name, stored] : names) {
    SCOPED_TRACE(name);
    auto r = upload(f, name, "data of " + name);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["file"], stored);
    EXPECT_EQ(readText(f.dir / stored), "data of " + name);
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir.path().parent_path().parent_path() / "evil.png"));
  EXPECT_TRUE(f.regens.items().empty());  // no delay set: no regeneration
}

TEST(FillerUpload, MissingFileOrFailuresAnswerTheirErrors) {
  ControlFixture f;
  bool failGenerate = false, failParse = false;
  f.filler.build = [&](const std::filesystem::path&) {
    relay::BuiltClip b;
    if (failGenerate) {
      b.failed = relay::BuiltClip::Stage::generate;
      b.error = Error("ffmpeg a échoué : exit status 1");
    } else if (failParse) {
      b.failed = relay::BuiltClip::Stage::read;
      b.error = Error("ce n'est pas un fichier FLV valide");
    } else {
      b.clip = std::make_shared<relay::Filler>();
    }
    return b;
  };
  f.start();

  httplib::MultipartFormDataItems noFile = {{"other", "x", "x.png", ""}};
  auto r = f.client().Post("/filler-upload", noFile);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "fichier manquant\n");
  r = f.client().Post("/filler-upload", "not a form", "text/plain");
  EXPECT_EQ(r->status, 400);

  failGenerate = true;
  r = upload(f, "x.png", "x");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "FFmpeg : ffmpeg a échoué : exit status 1\n");
  failGenerate = false;
  failParse = true;
  r = upload(f, "x.png", "x");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "lecture du clip : ce n'est pas un fichier FLV valide\n");
  EXPECT_FALSE(f.status.activeFiller.load());
  EXPECT_FALSE(f.status.stFillerEnabled.load());
  EXPECT_EQ(f.config.get().fillerFile, "");
}

TEST(FillerUpload, ADeclaredBodyOverTheLimitIsRefusedUnread) {
  ControlFixture f;
  f.start();
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port)});
  std::string req =
      "POST /filler-upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=XX\r\n"
      "Content-Length: 536870913\r\n\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nabc";
  asio::write(sock, asio::buffer(req));
  std::string answer;
  boost::system::error_code ec;
  char buf[4096];
  while (true) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
    if (ec) break;  // the server closes the connection
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find("fichier manquant\n"), std::string::npos);
  EXPECT_FALSE(fileExists(f.dir / "filler_source.png"));
}

}  // namespace
}  // namespace brivo::test
