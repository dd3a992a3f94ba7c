// The real program stops in order on SIGTERM and SIGINT: exit status 0
// within a few seconds, the HUD's pending change and the settings on disk,
// nothing left listening.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/testsupport.h"

namespace brivo {
namespace {

struct Running {
  test::TempDir home;
  test::Child p;
  test::ProgramPorts ports;  // once serving() is true

  // `prepare` runs on the data directory before the program starts.
  explicit Running(const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    std::filesystem::create_directories(home / "Brivo");
    test::writeText(home / "Brivo" / "config.json", R"({"listenAddr": ":0", "game": "cs2"})");
    if (prepare) prepare(home / "Brivo");
    start(home / "out.log");
  }
  // Starts the program (again, once the last one has ended) on the same data.
  void start(const std::filesystem::path& out) {
    std::filesystem::remove(home / "ports.json");
    std::vector<std::string> env = {"LOCALAPPDATA=" + home.path().string(),
                                    "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
                                    "HOME=" + home.path().string(), "DISPLAY="};
    for (auto& e : test::anyPortEnv(home / "ports.json")) env.push_back(e);
    out_ = out;
    p = test::Child({BRIVO_BIN}, out, env);
  }
  // True once every server accepts connections (ports known).
  bool serving() {
    auto got = test::waitForPorts(home / "ports.json", std::chrono::seconds(15), &p);
    if (got) ports = *got;
    return got.has_value();
  }
  std::filesystem::path data() const { return home / "Brivo"; }
  // What the last start wrote on its standard streams.
  std::string out() const { return test::readText(out_); }
  std::filesystem::path out_;
};

TEST(Lifecycle, TermSignalSavesPendingStateAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Running r;
    ASSERT_TRUE(r.serving()) << r.out();
    ASSERT_NE(r.ports.hud, 0);

    // A round ended just before the signal: the periodic save has not run
    // yet, so only the last save on the way out can keep it. An option is
    // on disk from its own answer on.
    auto token = nlohmann::json::parse(test::readText(r.data() / "gsi_token.json"))["gsiToken"];
    httplib::Client hud("127.0.0.1", r.ports.hud);
    nlohmann::json round = {
        {"map", {{"name", "de_nuke"}, {"team_ct", {{"score", 1}}}, {"team_t", {{"score", 0}}}}},
        {"round", {{"phase", "over"}, {"win_team", "CT"}}},
        {"auth", {{"token", token}}}};
    auto posted = hud.Post("/", round.dump(), "application/json");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 200);
    auto res = hud.Post("/api/options", R"({"radarSize": 420})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(r.p.pid(), sig), 0);
    EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0) << r.out();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    auto hudJson = nlohmann::json::parse(test::readText(r.data() / "hud.json"), nullptr, false);
    ASSERT_FALSE(hudJson.is_discarded());
    EXPECT_EQ(hudJson["options"]["radarSize"], 420) << hudJson.dump();
    EXPECT_EQ(hudJson["rounds_map"], "de_nuke") << hudJson.dump();
    EXPECT_EQ(hudJson["rounds"].size(), 1u) << hudJson.dump();
    auto cfg = nlohmann::json::parse(test::readText(r.data() / "config.json"), nullptr, false);
    ASSERT_FALSE(cfg.is_discarded());
    EXPECT_EQ(cfg["listenAddr"], ":0");
    EXPECT_NE(test::readText(r.data() / "brivo.log").find("Brivo arrêté."), std::string::npos);
    // Every listener is closed with the process.
    EXPECT_FALSE(test::waitForPort(r.ports.control, std::chrono::milliseconds(200)));
    EXPECT_FALSE(test::waitForPort(r.ports.rtmp, std::chrono::milliseconds(200)));
    EXPECT_FALSE(test::waitForPort(r.ports.hud, std::chrono::milliseconds(200)));
  }
}

// Started on ports of the system's choosing, the program says which once it
// serves, and every part uses them: the panel's HUD address, the game's
// state-integration file, OBS's server address in the console.
TEST(Lifecycle, AnyFreePortsAreReportedOnceServing) {
  Running r;
  ASSERT_TRUE(r.serving()) << r.out();
  ASSERT_GT(r.ports.control, 0);
  ASSERT_GT(r.ports.hud, 0);
  ASSERT_GT(r.ports.rtmp, 0);
  httplib::Client control("127.0.0.1", r.ports.control);
  auto st = control.Get("/status");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->status, 200);
  EXPECT_EQ(nlohmann::json::parse(st->body)["hudPort"], r.ports.hud);
  httplib::Client hud("127.0.0.1", r.ports.hud);
  auto admin = hud.Get("/admin.html");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 200);
  EXPECT_TRUE(test::waitForPort(r.ports.rtmp, std::chrono::seconds(1)));
  EXPECT_NE(test::readText(r.data() / "hud-gsi.cfg")
                .find("\"http://127.0.0.1:" + std::to_string(r.ports.hud) + "\""),
            std::string::npos);
  const std::string out = r.out();
  EXPECT_NE(out.find("rtmp://localhost:" + std::to_string(r.ports.rtmp) + "/live"),
            std::string::npos);
  EXPECT_NE(out.find("Ports d'écoute : contrôle " + std::to_string(r.ports.control) + ", HUD " +
                     std::to_string(r.ports.hud) + ", RTMP " + std::to_string(r.ports.rtmp) + "."),
            std::string::npos)
      << out;
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
}

// A second start while Brivo runs only shows the running one's window: the
// files the running one is writing (a settings save, an upload, a picture
// being downloaded) are not taken for what a crash left, and its settings
// file is not written over.
TEST(Lifecycle, ASecondStartLeavesTheRunningInstancesFilesAlone) {
  Running r;
  ASSERT_TRUE(r.serving()) << r.out();
  const auto logos = r.data() / "hud" / "logos";
  std::filesystem::create_directories(logos);
  const std::vector<std::filesystem::path> writing = {r.data() / ".config.json.tmp-0123abcd",
                                                      logos / ".team.png.tmp-89abcdef"};
  for (const auto& f : writing) test::writeText(f, "being written");
  const auto configBefore = std::filesystem::last_write_time(r.data() / "config.json");
  const std::string config = test::readText(r.data() / "config.json");

  std::vector<std::string> env = {"LOCALAPPDATA=" + r.home.path().string(),
                                  "BRIVO_SECRET_KEY_FILE=" + (r.home / "key").string(),
                                  "HOME=" + r.home.path().string(),
                                  "DISPLAY=",
                                  "BRIVO_CONTROL_PORT=" + std::to_string(r.ports.control),
                                  "BRIVO_HUD_PORT=0"};
  test::Child second({BRIVO_BIN}, r.home / "second.log", env);
  ASSERT_EQ(second.wait(std::chrono::seconds(20)), 0) << test::readText(r.home / "second.log");
  ASSERT_NE(test::readText(r.home / "second.log").find("Une instance de Brivo tourne déjà"),
            std::string::npos)
      << test::readText(r.home / "second.log");
  for (const auto& f : writing) EXPECT_TRUE(std::filesystem::exists(f)) << f << " removed";
  EXPECT_EQ(std::filesystem::last_write_time(r.data() / "config.json"), configBefore);
  EXPECT_EQ(test::readText(r.data() / "config.json"), config);
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
}

// The data directory comes from the environment, never from the working
// directory: started elsewhere, nothing is written where it was started.
TEST(Lifecycle, FilesGoToTheDataDirectoryWhateverTheWorkingDirectory) {
  Running r;
  ASSERT_TRUE(r.serving()) << r.out();
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  ASSERT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
  // The child runs in this test's working directory.
  for (const char* f : {"config.json", "brivo.log", "gsi_token.json", "companion.json", "hud"}) {
    EXPECT_TRUE(std::filesystem::exists(r.data() / f)) << f;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / f)) << f;
  }
}

// The HUD's add-ons reach the running HUD through the feature context: once
// a change is published, the frame a new page of /events receives first
// carries their payload members.
TEST(Lifecycle, HudAddOnsPublishTheirMembersOnTheRunningHud) {
  Running r;
  ASSERT_TRUE(r.serving()) << r.out();
  httplib::Client c("127.0.0.1", r.ports.hud);
  auto res = c.Post("/api/options", R"({"radarSize": 420})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  c.set_read_timeout(20, 0);
  std::string buf;
  c.Get("/events", [&](const char* data, size_t n) {
    buf.append(data, n);
    return buf.find("\n\n") == std::string::npos;
  });
  size_t at = buf.find("data: ");
  ASSERT_NE(at, std::string::npos) << buf;
  auto payload = nlohmann::json::parse(buf.substr(at + 6, buf.find("\n\n", at) - at - 6));
  ASSERT_TRUE(payload["obs"].is_object()) << payload.dump();  // the OBS add-on
  EXPECT_EQ(payload["obs"]["connected"], false);
  EXPECT_TRUE(payload.contains("auto_obs")) << payload.dump();  // the automatic observer
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
}

// The stream key OBS is told to use is the same in the console and in the
// panel's Infos tab: anything without an ingest key, the panel's key with
// one, and the key itself is never written to the console or the log.
TEST(Lifecycle, ObsStreamKeyAdviceIsTheSameInTheConsoleAndThePanel) {
  const std::string key = "brivo_T7kW2qZ9xR4mN8vB3pL6cJ1s";
  struct Case {
    std::string ingestKey;
    std::string want;
  };
  for (const Case& c : {Case{"", "peu importe (ex: test)"},
                        Case{key, "la clé donnée dans Paramètres → Clé de flux pour OBS"}}) {
    SCOPED_TRACE(c.want);
    Running r([&](const std::filesystem::path& data) {
      auto cfg = nlohmann::json::parse(test::readText(data / "config.json"));
      cfg["ingestKey"] = c.ingestKey;
      test::writeText(data / "config.json", cfg.dump());
    });
    ASSERT_TRUE(r.serving()) << r.out();
    const std::string label = "Clé de flux : ";
    std::string advice;
    ASSERT_TRUE(test::eventually(
        [&] {
          std::string out = test::readText(r.home / "out.log");
          size_t at = out.find(label);
          if (at == std::string::npos) return false;
          at += label.size();
          advice = out.substr(at, out.find('"', at) - at);
          return true;
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(advice, c.want);
    httplib::Client cli("127.0.0.1", r.ports.control);
    auto page = cli.Get("/");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(">" + label + advice + "</li>"), std::string::npos) << advice;
    // The panel asks for the key when the streamer wants to see it.
    auto shown = cli.Post("/ingest-key", "", "application/json");
    ASSERT_TRUE(shown);
    EXPECT_EQ(nlohmann::json::parse(shown->body)["ingestKey"], c.ingestKey);
    ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
    EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(test::readText(r.home / "out.log").find("brivo_"), std::string::npos);
    EXPECT_EQ(test::readText(r.data() / "brivo.log").find("brivo_"), std::string::npos);
  }
}

// A folder where a settings file, the GSI token or the key file is expected
// (a sync tool's conflict, a mistaken copy) must never stop Brivo from
// starting, nor be changed: the file is read as missing and the folder,
// its content and its mode stay as they were.
TEST(Lifecycle, AFolderInPlaceOfAFileNeverStopsTheStart) {
  for (const char* name : {"bot.json", "subgoal.json", "hud.json", "gsi_token.json", "key"}) {
    SCOPED_TRACE(name);
    std::filesystem::path folder;
    Running r([&](const std::filesystem::path& data) {
      folder = std::string(name) == "key" ? data.parent_path() / "key" : data / name;
      std::filesystem::create_directory(folder);
      test::writeText(folder / "inside.txt", "kept");
      std::filesystem::permissions(folder, std::filesystem::perms(0750));
    });
    ASSERT_TRUE(r.serving()) << r.out();
    httplib::Client control("127.0.0.1", r.ports.control);
    auto st = control.Get("/status");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
    ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
    EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0) << test::readText(r.home / "out.log");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0750));
    EXPECT_EQ(test::readText(folder / "inside.txt"), "kept");
  }
}

// An unreadable config.json that cannot be set aside (here every name it
// could go to is taken) may still hold the stream key: no save of the
// session replaces it, each one answers the failure.
TEST(Lifecycle, AnUnreadableConfigThatCannotBeSetAsideIsNeverReplaced) {
  Running r([](const std::filesystem::path& data) {
    test::writeText(data / "config.json", "{\"streamKey\": \"live_kept\", broken");
    for (int n = 1; n <= 100; ++n) {
      auto aside = data / (n == 1 ? std::string("config.json.illisible")
                                  : "config.json.illisible." + std::to_string(n));
      std::filesystem::create_directory(aside);
      test::writeText(aside / "earlier.txt", "kept");
    }
  });
  ASSERT_TRUE(r.serving()) << r.out();
  httplib::Client control("127.0.0.1", r.ports.control);
  struct Save {
    const char* path;
    const char* body;
  };
  for (auto save : {Save{"/config", R"({"overlayLabel": "RETARD"})"},
                    Save{"/game", R"({"game": "valorant"})"}}) {
    auto res = control.Post(save.path, save.body, "application/json");
    ASSERT_TRUE(res) << save.path;
    EXPECT_EQ(res->status, 500) << save.path << " " << res->body;
  }
  auto st = control.Get("/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(test::readText(r.data() / "config.json"), "{\"streamKey\": \"live_kept\", broken");
}

// A key file that is damaged (a bad copy, a cut write) or gone while
// config.json holds what it enciphered: every other setting still saves, the
// stored secrets stay as they are, and a newly typed stream key is
// enciphered under a new key only once the streamer confirms. The new key is
// the one the next start reads it back with.
TEST(Lifecycle, ALostOrDamagedKeyFileLetsSettingsSaveAndANewKeyComeWithConsent) {
  const std::string sealedKey = "dpapi:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygp";
  const std::string sealedToken =
      "dpapi:ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJU=";
  struct Case {
    const char* what;
    bool damagedKeyFile;  // else no key file at all
    bool keyTypedByHand;  // streamKey in clear in config.json, else sealed
  };
  for (auto c : {Case{"damaged key file, stream key typed in config.json", true, true},
                 Case{"damaged key file, secrets it sealed", true, false},
                 Case{"key file gone, secrets it sealed", false, false}}) {
    SCOPED_TRACE(c.what);
    const std::string storedKey = c.keyTypedByHand ? "live_by_hand" : sealedKey;
    std::string port;
    Running r([&](const std::filesystem::path& data) {
      auto cfg = nlohmann::json::parse(test::readText(data / "config.json"));
      cfg["streamKey"] = storedKey;
      if (!c.keyTypedByHand) cfg["oauthRefreshToken"] = sealedToken;
      test::writeText(data / "config.json", cfg.dump());
      if (c.damagedKeyFile) {
        test::writeText(data.parent_path() / "key", "short");
        std::filesystem::permissions(data.parent_path() / "key", std::filesystem::perms(0600));
      }
    });
    const auto keyFile = r.home / "key";
    auto stored = [&] {
      return nlohmann::json::parse(test::readText(r.data() / "config.json"), nullptr, false);
    };
    ASSERT_TRUE(r.serving()) << r.out();
    httplib::Client control("127.0.0.1", r.ports.control);

    // Any other setting saves; the stored key stays as it is.
    auto res = control.Post("/config", R"({"overlayLabel": "RETARD"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(stored()["overlayLabel"], "RETARD");
    EXPECT_EQ(stored()["streamKey"], storedKey);

    // A typed key asks for consent first: nothing changes until then.
    res = control.Post("/config", R"({"streamKey": "live_typed_again"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409) << res->body;
    auto answer = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_EQ(answer["confirmNewKey"], true) << res->body;
    EXPECT_EQ(stored()["streamKey"], storedKey);
    EXPECT_EQ(std::filesystem::exists(keyFile), c.damagedKeyFile);

    res = control.Post("/config", R"({"streamKey": "live_typed_again", "confirmNewKey": true})",
                       "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const std::string sealedNow = stored()["streamKey"];
    EXPECT_TRUE(sealedNow.rfind("dpapi:", 0) == 0) << sealedNow;
    EXPECT_NE(sealedNow, storedKey);
    EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);
    EXPECT_EQ(std::filesystem::status(keyFile).permissions(), std::filesystem::perms(0600));
    if (c.damagedKeyFile) EXPECT_EQ(test::readText(r.home / "key.illisible"), "short");
    if (!c.keyTypedByHand) {
      // What the old key sealed is kept aside, for nobody else to read.
      const auto aside = r.data() / "secrets_illisibles.json";
      const std::string kept = test::readText(aside);
      EXPECT_NE(kept.find(sealedKey), std::string::npos) << kept;
      EXPECT_NE(kept.find(sealedToken), std::string::npos) << kept;
      EXPECT_EQ(std::filesystem::status(aside).permissions(), std::filesystem::perms(0600));
    } else {
      // Nothing was sealed: nothing is kept aside, and the log says so.
      EXPECT_FALSE(std::filesystem::exists(r.data() / "secrets_illisibles.json"));
      const std::string log = test::readText(r.data() / "brivo.log");
      EXPECT_EQ(log.find("conservés dans secrets_illisibles.json"), std::string::npos) << log;
      EXPECT_NE(log.find("Nouvelle clé de chiffrement"), std::string::npos) << log;
    }
    ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
    ASSERT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
    for (const std::string& secret : {std::string("live_typed_again"), sealedKey, sealedToken})
      EXPECT_EQ(test::readText(r.data() / "brivo.log").find(secret), std::string::npos) << secret;

    // The next start reads the key back with the new key file.
    r.start(r.home / "out2.log");
    ASSERT_TRUE(r.serving()) << r.out();
    httplib::Client again("127.0.0.1", r.ports.control);
    auto status = again.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(nlohmann::json::parse(status->body)["hasTwitchKey"], true) << status->body;
    ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
    ASSERT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
    const std::string second = test::readText(r.home / "out2.log");
    EXPECT_EQ(second.find("Clé Twitch illisible"), std::string::npos) << second;
    EXPECT_EQ(second.find("Secrets illisibles"), std::string::npos) << second;
  }
}

}  // namespace
}  // namespace brivo
