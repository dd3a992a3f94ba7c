// Files Brivo writes outside its server: the game's cfg folder (found
// through Steam's library list), the extracted pages, and a whole start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <functional>

#include "common/files.h"
#include "common/strings.h"
#include "hud/extract.h"
#include "hud/gameconfig.h"
#include "hud/start.h"
#include "hud/vdf.h"
#include "platform/game_folders.h"
#include "sse_support.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace brivo::hud;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A Steam root whose libraryfolders.vdf names a second library holding CS2.
struct FakeSteam {
  explicit FakeSteam(const fs::path& base) {
    root = base / "home" / ".steam" / "steam";
    library = base / "games" / "SteamLibrary";
    EXPECT_TRUE(makeDirs(root / "steamapps"));
    EXPECT_TRUE(makeDirs(cs2CfgDirIn(library)));
    test::writeText(
        root / "steamapps" / "libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root.string() +
            "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{"
            "\n\t\t\"path\"\t\t\"" +
            library.string() +
            "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"730\"\t\t\"35000000000\"\n\t\t}\n\t}\n}\n");
  }
  fs::path root, library;
};

}  // namespace

TEST(GameConfig, GsiTextIsExact) {
  std::string t = gsiConfigText("Tok3nValue12", "127.0.0.1:3000");
  EXPECT_EQ(t,
            "\"Brivo HUD\"\n{\n\t\"uri\" \"http://127.0.0.1:3000\"\n\t\"timeout\" "
            "\"5.0\"\n\t\"buffer\" \"0.05\"\n"
            "\t\"throttle\" \"0.05\"\n\t\"heartbeat\" \"10.0\"\n\t\"auth\"\n\t{\n\t\t\"token\" "
            "\"Tok3nValue12\"\n\t}\n"
            "\t\"data\"\n\t{\n\t\t\"provider\" \"1\"\n\t\t\"map\" \"1\"\n\t\t\"round\" \"1\"\n"
            "\t\t\"phase_countdowns\" \"1\"\n\t\t\"bomb\" \"1\"\n\t\t\"player_id\" "
            "\"1\"\n\t\t\"player_state\" \"1\"\n"
            "\t\t\"allplayers_id\" \"1\"\n\t\t\"allplayers_state\" "
            "\"1\"\n\t\t\"allplayers_match_stats\" \"1\"\n"
            "\t\t\"allplayers_weapons\" \"1\"\n\t\t\"allplayers_position\" "
            "\"1\"\n\t\t\"allgrenades\" \"1\"\n\t}\n}\n");
  // Our own parser reads it back: the game's format is respected.
  auto doc = parseVdf(t);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)[0].find("auth")->find("token")->value, "Tok3nValue12");
}

TEST(GameConfig, ConsoleScriptsCommandOrder) {
  auto commands = [](const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : splitString(text, '\n'))
      if (!line.empty() && line.compare(0, 2, "//") != 0) out.push_back(line);
    return out;
  };
  std::vector<std::string> on = commands(hudOnText());
  std::vector<std::string> expectOn = {
      "cl_draw_only_deathnotices 1",
      "cl_drawhud_force_deathnotices -1",
      "cl_draw_hud 0",
      "cl_radar_always_centered 0",
      "cl_hud_radar_scale 0.001",
      "crosshair 1",
      "cl_show_observer_crosshair 0",
      "cl_crosshairstyle 4",
      "cl_crosshaircolor 5",
      "cl_crosshaircolor_r 255",
      "cl_crosshaircolor_g 255",
      "cl_crosshaircolor_b 255",
      "cl_crosshairalpha 255",
      "cl_crosshairusealpha 1",
      "cl_crosshairsize 3",
      "cl_crosshairthickness 1",
      "cl_crosshairgap -1",
      "cl_crosshairdot 0",
      "cl_crosshair_drawoutline 1",
      "cl_crosshair_outlinethickness 1",
      "cl_crosshair_t 0",
      "cl_showfps 0",
      "cl_showpos 0",
      "cl_showhelp 0",
      "hud_saytext_time 0",
      "cl_spec_show_bindings false",
      "cl_hud_telemetry_frametime_show 0",
      "cl_hud_telemetry_ping_show 0",
      "cl_hud_telemetry_serverrecvmargin_graph_show 0",
      "cl_hud_playercount_showcount 0",
      "cl_hud_background_alpha 0",
      "hud_scaling 0.001",
      "demoui",
      "echo \"\"",
      "echo \"=== MODE BROADCAST : HUD du jeu masque, overlay Brivo actif ===\"",
      "echo \"=== Retour au HUD normal : exec hudoff ===\"",
      "echo \"\""};
  EXPECT_EQ(on, expectOn);
  std::vector<std::string> expectOff = {"cl_draw_only_deathnotices 0",
                                        "cl_drawhud_force_deathnotices 0",
                                        "cl_hud_telemetry_frametime_show 1",
                                        "cl_hud_telemetry_ping_show 1",
                                        "cl_draw_hud 1",
                                        "cl_radar_always_centered 1",
                                        "cl_hud_radar_scale 1",
                                        "crosshair 1",
                                        "cl_show_observer_crosshair 2",
                                        "cl_showhelp 1",
                                        "hud_saytext_time 12",
                                        "cl_hud_playercount_showcount 1",
                                        "cl_hud_background_alpha 1",
                                        "hud_scaling 1",
                                        "echo \"\"",
                                        "echo \"=== HUD du jeu restaure ===\"",
                                        "echo \"\""};
  EXPECT_EQ(commands(hudOffText()), expectOff);
  EXPECT_NE(hudOffText().find("// apply_crosshair_code"), std::string::npos);
}

TEST(GameConfig, InstallsIntoLibraryFoundThroughSteamListAndKeepsUserScripts) {
  test::TempDir dir;
  FakeSteam steam(dir.path());
  fs::path data = dir.path() / "data";
  ASSERT_TRUE(makeDirs(data));
  fs::path cfg = cs2CfgDirIn(steam.library);
  auto log = std::make_shared<MemoryLogger>();

  // A fallback folder that exists too: the Steam library that lists CS2 wins.
  fs::path fallback = dir.path() / "fallback" / "cfg";
  ASSERT_TRUE(makeDirs(fallback));
  GameConfigPlaces places{data, {dir.path() / "nowhere", steam.root}, {fallback}};
  hudInstallGSIConfig(places, "FirstToken1", "127.0.0.1:3000", *log);
  EXPECT_EQ(test::readText(data / kGsiCopyName), gsiConfigText("FirstToken1", "127.0.0.1:3000"));
  EXPECT_EQ(test::readText(cfg / kGsiFileName), gsiConfigText("FirstToken1", "127.0.0.1:3000"));
  EXPECT_EQ(test::readText(cfg / "hudon.cfg"), hudOnText());
  EXPECT_EQ(test::readText(cfg / "hudoff.cfg"), hudOffText());
  EXPECT_FALSE(fs::exists(fallback / kGsiFileName));
  EXPECT_TRUE(log->contains("HUD : config GSI installée dans CS2 (" +
                            (cfg / kGsiFileName).string() + ")."));
  EXPECT_TRUE(log->contains("HUD : hudon.cfg installé dans CS2."));
  EXPECT_TRUE(log->contains("HUD : hudoff.cfg installé dans CS2."));

  // The user edits hudon.cfg; the next start rewrites only the GSI file.
  test::writeText(cfg / "hudon.cfg", "// mine\ncl_draw_hud 0\n");
  auto log2 = std::make_shared<MemoryLogger>();
  hudInstallGSIConfig(places, "SecondToken2", "127.0.0.1:3000", *log2);
  EXPECT_EQ(test::readText(cfg / "hudon.cfg"), "// mine\ncl_draw_hud 0\n");
  EXPECT_NE(test::readText(cfg / kGsiFileName).find("\"token\" \"SecondToken2\""),
            std::string::npos);
  EXPECT_FALSE(log2->contains("hudon.cfg installé"));
}

TEST(GameConfig, FilesHoldingTheTokenAreReadableByTheirOwnerOnly) {
  test::TempDir dir;
  FakeSteam steam(dir.path());
  fs::path data = dir.path() / "data";
  ASSERT_TRUE(makeDirs(data));
  fs::path cfg = cs2CfgDirIn(steam.library);
  // Copies left by an earlier version, readable by everyone.
  test::writeText(data / kGsiCopyName, "old");
  test::writeText(cfg / kGsiFileName, "old");
  fs::permissions(data / kGsiCopyName, fs::perms(0644));
  fs::permissions(cfg / kGsiFileName, fs::perms(0644));
  auto log = std::make_shared<MemoryLogger>();
  hudInstallGSIConfig({data, {steam.root}, {}}, "SecretToken9", "127.0.0.1:3000", *log);
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  for (const fs::path& p : {data / kGsiCopyName, cfg / kGsiFileName}) {
    EXPECT_NE(test::readText(p).find("SecretToken9"), std::string::npos) << p;
    EXPECT_EQ(mode(p), fs::perms::owner_read | fs::perms::owner_write) << p;
  }
  // The console scripts hold no secret.
  EXPECT_EQ(mode(cfg / "hudon.cfg"), fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
}

TEST(GameConfig, FallbackOrderAndMissingGame) {
  test::TempDir dir;
  fs::path a = dir.path() / "a" / "cfg", b = dir.path() / "b" / "cfg",
           missing = dir.path() / "x" / "cfg";
  ASSERT_TRUE(makeDirs(a));
  ASSERT_TRUE(makeDirs(b));
  EXPECT_EQ(findCs2CfgDir({}, {missing, b, a}), b) << "first existing candidate in list order";

  // A library listed without the app is still searched after the fallbacks.
  FakeSteam steam(dir.path());
  test::writeText(steam.root / "steamapps" / "libraryfolders.vdf",
                  "\"libraryfolders\" { \"1\" { \"path\" \"" + steam.library.string() + "\" } }");
  EXPECT_EQ(findCs2CfgDir({steam.root}, {missing}), cs2CfgDirIn(steam.library));
  // The Steam root's own library counts even with a broken list.
  test::writeText(steam.root / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\" {");
  ASSERT_TRUE(makeDirs(cs2CfgDirIn(steam.root)));
  EXPECT_EQ(findCs2CfgDir({steam.root}, {}), cs2CfgDirIn(steam.root));

  test::TempDir empty;
  auto log = std::make_shared<MemoryLogger>();
  hudInstallGSIConfig({empty.path(), {empty.path() / "no-steam"}, {missing}}, "Tok",
                      "127.0.0.1:3000", *log);
  EXPECT_TRUE(fs::exists(empty.path() / kGsiCopyName));
  EXPECT_TRUE(
      log->contains("HUD : dossier cfg de CS2 introuvable — copie hud-gsi.cfg à la main (voir " +
                    empty.path().string() + ")."));
}

TEST(GameConfig, LinuxSteamRootsFollowHome) {
  test::TempDir dir;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  auto roots = platform::steamRoots();
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_GE(roots.size(), 2u);
  EXPECT_EQ(roots[0], dir.path() / ".steam" / "steam");
  EXPECT_NE(std::find(roots.begin(), roots.end(), dir.path() / ".local" / "share" / "Steam"),
            roots.end());
}

TEST(Extract, UserMediaSurvivesPagesAreReplaced) {
  test::TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "logos"));
  test::writeText(dir / "logos" / "navi.png", "USER LOGO");
  test::writeText(dir / "index.html", "old page");
  std::vector<EmbeddedFile> files = {
      {"index.html", "new page"},   {"logos/navi.png", "SAMPLE"}, {"logos/vitality.png", "SAMPLE2"},
      {"icons/bomb.svg", "<svg/>"}, {"../escape.txt", "no"},      {"branding/title.png", "T"},
  };
  hudExtractAssets(dir.path(), files);
  EXPECT_EQ(test::readText(dir / "index.html"), "new page");
  EXPECT_EQ(test::readText(dir / "logos" / "navi.png"), "USER LOGO");
  EXPECT_EQ(test::readText(dir / "logos" / "vitality.png"), "SAMPLE2");
  EXPECT_EQ(test::readText(dir / "icons" / "bomb.svg"), "<svg/>");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));

  // The program ships the page, its style sheet and a script that follows
  // the event stream.
  auto embedded = embeddedHudFiles();
  auto find = [&](const std::string& name) {
    return std::find_if(embedded.begin(), embedded.end(), [&](auto& f) { return f.first == name; });
  };
  ASSERT_NE(find("index.html"), embedded.end());
  ASSERT_NE(find("style.css"), embedded.end());
  auto script = find("hud.js");
  ASSERT_NE(script, embedded.end());
  EXPECT_NE(script->second.find("/events"), std::string_view::npos);
}

// The HUD started as the application does: its routes and save task, then
// a server built from the same table (with any extra routes of a test).
struct RunningHud {
  TaskGroup tasks;
  web::Routes routes;
  std::unique_ptr<HudService> service;
  std::unique_ptr<web::Server> server;
  bool listening = false;

  // On d.port (0: one of the system's choosing, then port() tells it), as
  // the program does: bound first, so the HUD is told the bound port.
  explicit RunningHud(HudDeps d, const std::function<void(web::Routes&)>& extra = {}) {
    LoggerPtr log = d.log;
    server = makeHudServer({}, d.port, log);
    Status bound = server->listen();
    if (bound)
      d.port = server->port();
    else
      log->error("Serveur HUD arrêté : {}", bound.error().message());
    service = HudService::start(std::move(d), routes, tasks);
    if (!service || !bound) return;
    if (extra) extra(routes);
    server->setRoutes(routes);
    if (auto st = server->start(); st)
      listening = true;
    else
      log->error("Serveur HUD arrêté : {}", st.error().message());
  }
  int port() const { return server->port(); }
  ~RunningHud() {
    if (server) server->stop();
    if (service) service->stop();
    tasks.stop();
  }
  Hud& hud() { return service->hud(); }
};

void logosRoute(web::Routes& routes) {
  routes.handle("/api/logos", web::Methods::Any, [](const web::Request&, web::Response& res) {
    res.setContent("[]", "application/json");
  });
}

TEST(StartHud, ServesPostsAndComesBackAfterRestart) {
  test::TempDir dir;
  FakeSteam steam(dir.path());
  fs::path data = dir.path() / "data";
  ASSERT_TRUE(makeDirs(data));
  int port = 0;  // the first start's, then the same again
  auto deps = [&] {
    HudDeps d;
    d.dataDir = data;
    d.port = port;
    d.log = std::make_shared<MemoryLogger>();
    d.steamRoots = {steam.root};
    d.saveEvery = 50ms;
    return d;
  };
  std::string token;
  {
    HudDeps d = deps();
    auto log = std::static_pointer_cast<MemoryLogger>(d.log);
    auto hud = std::make_unique<RunningHud>(d, logosRoute);
    ASSERT_TRUE(hud->service);
    ASSERT_TRUE(hud->listening);
    port = hud->port();
    EXPECT_TRUE(log->contains("Brivo HUD prêt : http://127.0.0.1:" + std::to_string(port) +
                              "  (admin : /admin.html)"));
    token = hud->hud().gsiToken();
    std::string gsi = test::readText(cs2CfgDirIn(steam.library) / kGsiFileName);
    EXPECT_NE(gsi.find("\"token\" \"" + token + "\""), std::string::npos)
        << "the GSI file carries our token";
    EXPECT_NE(gsi.find("http://127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_TRUE(fs::is_directory(data / "hud" / "mapshots"));

    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("hud.js"), std::string::npos);
    auto script = c.Get("/hud.js");
    ASSERT_TRUE(script);
    EXPECT_NE(script->body.find("EventSource"), std::string::npos);
    // The page's script is a set of modules: the browser runs one only when
    // it comes with a JavaScript type.
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    auto part = c.Get("/js/state.js");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 200);
    EXPECT_EQ(part->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    auto extra = c.Get("/api/logos");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->body, "[]") << "routes of other features are served";

    test::SseReader sse(port);
    ASSERT_TRUE(sse.waitFrames(1));
    json doc = json::parse(test::readText(test::fixturesDir() / "gsi" /
                                          "cs2-player-06-round-over-ct-win-defused.json"));
    doc["auth"]["token"] = token;
    EXPECT_EQ(c.Post("/", doc.dump(), "application/json")->status, 200);
    EXPECT_EQ(c.Post("/api/options", R"({"radarSize":222})", "application/json")->status, 200);
    ASSERT_TRUE(sse.waitFrames(3));
    json p = json::parse(sse.frames()[2]);
    EXPECT_EQ(p["map"]["name"], "de_dust2");
    EXPECT_EQ(p["options"]["radarSize"], 222);
    EXPECT_EQ(p["round_history"].size(), 1u);
    for (int i = 0; i < 1000 && !fs::exists(data / "hud.json"); ++i)
      std::this_thread::sleep_for(10ms);
    sse.close();
  }
  ASSERT_TRUE(fs::exists(data / "hud.json"));
  // Restart: same token, options and round history come back.
  HudDeps d = deps();
  auto hud = std::make_unique<RunningHud>(d);
  ASSERT_TRUE(hud->service);
  EXPECT_EQ(hud->hud().gsiToken(), token);
  EXPECT_EQ((*hud->hud().options())["radarSize"], 222);
  EXPECT_EQ(hud->hud().snapshot().match.rounds.size(), 1u);
  EXPECT_EQ(hud->hud().snapshot().match.roundsMap, "de_dust2");

  // A second server on the same port cannot listen: logged, not fatal.
  HudDeps d2 = deps();
  auto log2 = std::static_pointer_cast<MemoryLogger>(d2.log);
  auto second = std::make_unique<RunningHud>(d2);
  ASSERT_TRUE(second->service);
  EXPECT_FALSE(second->listening);
  EXPECT_TRUE(log2->contains("Serveur HUD arrêté : "));
}

TEST(StartHud, BrowserPageShowsTheLiveState) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium absent";
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  ASSERT_TRUE(makeDirs(data));
  HudDeps d;
  d.dataDir = data;
  d.port = 0;
  d.log = makeNullLogger();
  // The headless browser dumps its DOM at the load event; this picture holds
  // the load event back while the page receives the stream.
  auto holdRoute = [](web::Routes& routes) {
    routes.handle("/test-hold", web::Methods::Any, [](const web::Request&, web::Response& res) {
      std::this_thread::sleep_for(3s);
      static const char kGif[] =
          "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
          "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
          "D\x01\x00;";
      res.setContent(std::string(kGif, sizeof kGif - 1), "image/gif");
    });
  };
  auto hud = std::make_unique<RunningHud>(d, holdRoute);
  const int port = hud->port();
  ASSERT_TRUE(hud->service && hud->listening);
  json doc = json::parse(
      test::readText(test::fixturesDir() / "gsi" / "cs2-player-07-round-over-t-win-exploded.json"));
  doc["auth"]["token"] = hud->hud().gsiToken();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  ASSERT_EQ(c.Post("/", doc.dump(), "application/json")->status, 200);
  // The shipped page runs in a frame; its rendering is copied out before load.
  test::writeText(data / "hud" / "wrap.html",
                  "<iframe id=\"f\" src=\"/\"></iframe><div id=\"copy\"></div>"
                  "<img src=\"/test-hold\" onload=\"copyFrame()\" onerror=\"copyFrame()\">"
                  "<script>function copyFrame(){document.getElementById('copy').innerHTML="
                  "document.getElementById('f').contentDocument.body.innerHTML;}</script>");

  fs::path out = dir.path() / "dom.html";
  test::Child browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update",
                       "--disable-sync", "--user-data-dir=" + (dir.path() / "profile").string(),
                       "--dump-dom", "http://127.0.0.1:" + std::to_string(port) + "/wrap.html"},
                      out);
  ASSERT_EQ(browser.wait(90s), 0) << test::readText(out);
  std::string dom = test::readText(out);
  EXPECT_NE(dom.find("<div id=\"roundNo\">MANCHE 3</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span class=\"name\">Player Name</span>"), std::string::npos)
      << "the observed player is shown";
}
