#include "app/shell.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <tuple>

#include "common/config.h"
#include "support/testsupport.h"

namespace brivo::app {
namespace {

TEST(DataDir, LocalAppDataThenXdgThenTemp) {
  EXPECT_EQ(dataDirFrom("/x/AppData/Local", "/home/u/.local/share", "/tmp"),
            "/x/AppData/Local/Brivo");
  EXPECT_EQ(dataDirFrom("", "/home/u/.local/share", "/tmp"), "/home/u/.local/share/Brivo");
  EXPECT_EQ(dataDirFrom("", "", "/tmp"), "/tmp/Brivo");
}

TEST(Flags, SingleDashOptionsAndErrors) {
  auto f = parseFlags({"-genfiller", "-w", "1280", "-h=720", "--fps", "30"});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->genfiller);
  EXPECT_EQ(f->w, 1280);
  EXPECT_EQ(f->h, 720);
  EXPECT_EQ(f->fps, 30);
  auto d = parseFlags({"-parsedemo", "match.dem"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->parsedemo, "match.dem");
  EXPECT_EQ(parseFlags({})->w, 1920);
  EXPECT_FALSE(parseFlags({"-w", "abc"}));
  EXPECT_FALSE(parseFlags({"-fps"}));
  EXPECT_FALSE(parseFlags({"-bogus"}));
  EXPECT_NE(usageText().find("largeur pour le test du filler"), std::string::npos);
}

TEST(Console, DelayLinesTable) {
  struct Case {
    const char* line;
    ConsoleParse kind;
    double seconds;
  };
  for (auto c : {Case{"12.5", ConsoleParse::Ok, 12.5}, Case{"  30 ", ConsoleParse::Ok, 30},
                 Case{"0", ConsoleParse::Ok, 0}, Case{"400", ConsoleParse::Ok, 400},
                 Case{"-3", ConsoleParse::Invalid, 0}, Case{"abc", ConsoleParse::Invalid, 0},
                 Case{"0x10", ConsoleParse::Invalid, 0}, Case{"inf", ConsoleParse::Invalid, 0},
                 Case{"nan", ConsoleParse::Invalid, 0}, Case{"10s", ConsoleParse::Invalid, 0},
                 Case{"   ", ConsoleParse::Empty, 0}}) {
    DelayCommand cmd;
    EXPECT_EQ(parseDelayLine(c.line, cmd), c.kind) << c.line;
    if (c.kind == ConsoleParse::Ok) EXPECT_EQ(cmd.seconds, c.seconds) << c.line;
  }
  // The cap is the relay's, the same for the console and the panel.
  StatusValues st;
  for (auto [asked, stored, capped] :
       {std::tuple{12.5, 12'500'000'000LL, false}, std::tuple{300.0, 300'000'000'000LL, false},
        std::tuple{300.5, 300'000'000'000LL, true}}) {
    EXPECT_EQ(requestDelay(st, asked).capped, capped) << asked;
    EXPECT_EQ(st.delayNs.load(), stored) << asked;
  }
}

// A pipe standing in for standard input.
struct PipeConsole {
  int fds[2] = {-1, -1};
  std::unique_ptr<platform::ConsoleInput> console;
  static PipeConsole with(const std::string& text, bool close = true) {
    PipeConsole p;
    EXPECT_EQ(::pipe(p.fds), 0);
    EXPECT_EQ(::write(p.fds[1], text.data(), text.size()), ssize_t(text.size()));
    if (close) p.closeWriter();
    p.console = platform::makeConsoleInputFromFd(p.fds[0]);
    return p;
  }
  void closeWriter() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  PipeConsole() = default;
  PipeConsole(PipeConsole&& o) noexcept : console(std::move(o.console)) { std::swap(fds, o.fds); }
  ~PipeConsole() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

TEST(Console, AStopRequestEndsABlockedRead) {
  StatusValues st;
  MemoryLogger log;
  auto in = PipeConsole::with("7\n", false);  // the writer stays open: no end of input
  std::stop_source stop;
  std::thread reader([&] { readCommands(*in.console, stop.get_token(), st, log); });
  while (st.delayNs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  reader.join();  // would hang for good with a plain blocking read
  EXPECT_EQ(st.delayNs.load(), 7'000'000'000);
}

TEST(Console, ReadCommandsAppliesValidLinesAndLogs) {
  StatusValues st;
  MemoryLogger log;
  auto in = PipeConsole::with("12.5\nabc\n-3\n\n400\n");
  readCommands(*in.console, {}, st, log);
  EXPECT_EQ(st.delayNs.load(), 300'000'000'000);
  EXPECT_TRUE(log.contains(
      ">>> Délai réglé sur 12.5 s — montée en différé (gel le temps de remplir le tampon)."));
  EXPECT_TRUE(log.contains(
      "Entrée invalide 'abc'. Tape un nombre de secondes (ex: 30, ou 0 pour le direct)."));
  EXPECT_TRUE(log.contains("Entrée invalide '-3'."));
  EXPECT_TRUE(log.contains("Délai plafonné à 300 s."));
  auto zero = PipeConsole::with("abc\r\n0");  // CR LF, and a last line without its end
  readCommands(*zero.console, {}, st, log);
  EXPECT_EQ(st.delayNs.load(), 0);
  EXPECT_TRUE(log.contains(">>> Délai réglé sur 0 s (DIRECT) — rattrapage du retard en cours..."));
}

TEST(Console, DumpAndDumpSeconds) {
  StatusValues st;
  MemoryLogger log;
  std::vector<std::int64_t> asked;
  st.dumpTargets.add([&](std::int64_t ms) {
    asked.push_back(ms);
    return ms;
  });
  auto zero = PipeConsole::with("dump\n");
  readCommands(*zero.console, {}, st, log);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(log.contains("Effacement impossible : rien à effacer : pas de différé"));
  st.delayNs = 30'000'000'000;
  auto in = PipeConsole::with("dump\n dump 4 \ndump x\ndump 0\ndump4\n");
  readCommands(*in.console, {}, st, log);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{10000, 4000}));
  EXPECT_TRUE(log.contains(">>> Effacement : 10 s retirées du différé."));
  EXPECT_TRUE(log.contains(">>> Effacement : 4 s retirées du différé."));
  EXPECT_TRUE(log.contains("Entrée invalide 'dump x'."));
  EXPECT_TRUE(log.contains("Entrée invalide 'dump 0'."));
  EXPECT_TRUE(log.contains("Entrée invalide 'dump4'."));  // not a dump, not a number
  EXPECT_EQ(st.delayNs.load(), 30'000'000'000);           // the delay stays
  EXPECT_EQ(st.dumpedTotalMs.load(), 14000);
}

TEST(Listen, AlwaysLoopbackWithTheConfiguredPort) {
  EXPECT_EQ(listenAddress(":1935"), "127.0.0.1:1935");
  EXPECT_EQ(listenAddress("0.0.0.0:1940"), "127.0.0.1:1940");
  EXPECT_EQ(listenAddress("192.168.1.20:2000"), "127.0.0.1:2000");
  EXPECT_EQ(listenAddress("[::]:1941"), "127.0.0.1:1941");
  EXPECT_EQ(listenAddress(""), "127.0.0.1:1935");
  EXPECT_EQ(listenAddress("nonsense"), "127.0.0.1:1935");
  EXPECT_NE(portInUseMessage("1935", "bind: address already in use")
                .find("le port 1935 est déjà utilisé par un autre programme.\n\nCause probable"),
            std::string::npos);
}

struct FakeDialogs : platform::Dialogs {
  std::vector<std::pair<std::string, unsigned>> shown;
  void messageBox(const std::string& title, const std::string& text, unsigned flags) override {
    shown.push_back({title + "|" + text, flags});
  }
};

TEST(MessageBoxes, InfoOnceAndFatalExitsWithOne) {
  FakeDialogs d;
  auto log = std::make_shared<MemoryLogger>();
  int exitCode = -1;
  MessageBoxes boxes(d, log, [&](int c) {
    exitCode = c;
    throw std::runtime_error("exit");
  });
  boxes.infoBoxOnce("Brivo", "a");
  boxes.infoBoxOnce("Brivo", "b");
  ASSERT_EQ(d.shown.size(), 1u);
  EXPECT_EQ(d.shown[0].second, 0x50040u);
  EXPECT_THROW(boxes.fatalBox("port pris"), std::runtime_error);
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(d.shown.back().first, "Brivo — impossible de démarrer|port pris");
  EXPECT_EQ(d.shown.back().second, 0x50010u);
  EXPECT_TRUE(log->contains("ERREUR FATALE : port pris"));
}

TEST(SingleInstance, HandsOverToARunningServer) {
  httplib::Server srv;
  std::atomic<int> shows{0};
  srv.Get("/status", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  srv.Post("/show", [&](const httplib::Request& q, httplib::Response& r) {
    if (q.get_header_value("Content-Type") == "text/plain") shows++;
    r.status = 204;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  MemoryLogger log;
  EXPECT_TRUE(handOverToRunningInstance("localhost", port, log));
  EXPECT_EQ(shows.load(), 1);
  EXPECT_TRUE(log.contains("Une instance de Brivo tourne déjà"));
  srv.stop();
  t.join();
  EXPECT_FALSE(handOverToRunningInstance("localhost", port, log));
}

// The program itself: first start writes config.json and brivo.log in the
// data directory, listens on loopback and takes a delay on the console.
TEST(Program, FirstStartWritesSettingsAndListensOnLoopback) {
  test::TempDir home;
  std::filesystem::create_directories(home / "Brivo");
  test::writeText(home / "Brivo" / "config.json",
                  R"({"streamKey": "live_clear", "listenAddr": "0.0.0.0:0"})");
  std::vector<std::string> env = {"LOCALAPPDATA=" + home.path().string(),
                                  "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(), "DISPLAY="};
  for (auto& e : test::anyPortEnv(home / "ports.json")) env.push_back(e);
  test::Child p({BRIVO_BIN}, home / "out.log", env);
  auto ports = test::waitForPorts(home / "ports.json", std::chrono::seconds(10), &p);
  ASSERT_TRUE(ports) << test::readText(home / "out.log");
  EXPECT_TRUE(test::waitForPort(ports->rtmp, std::chrono::seconds(1))) << "on loopback";
  auto cfg = nlohmann::json::parse(test::readText(home / "Brivo" / "config.json"));
  EXPECT_EQ(cfg["streamKey"].get<std::string>().rfind("dpapi:", 0), 0u);
  EXPECT_EQ(cfg["transitionUp"], "filler");
  EXPECT_EQ(cfg["overlayLabel"], "DIFFÉRÉ");
  auto logText = test::readText(home / "Brivo" / "brivo.log");
  EXPECT_NE(logText.find("En attente de la connexion d'OBS..."), std::string::npos);
  EXPECT_TRUE(p.running());
}

// The filler test mode loads and saves config.json and stops before any
// port is bound: the program itself, with a config.json it cannot read.
TEST(Program, UnreadableConfigIsKeptAside) {
  struct Case {
    const char* what;
    bool folder;
  };
  for (auto c : {Case{"broken JSON", false}, Case{"a folder", true}}) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const auto data = home / "Brivo";
    std::filesystem::create_directories(data);
    if (c.folder) {
      std::filesystem::create_directory(data / "config.json");
      test::writeText(data / "config.json" / "notes.txt", "live_secret");
    } else {
      test::writeText(data / "config.json", "{broken");
    }
    test::Child p({BRIVO_BIN, "-genfiller"}, home / "out.log",
                  {"LOCALAPPDATA=" + home.path().string(),
                   "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(), "DISPLAY="});
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1) << test::readText(home / "out.log");
    if (c.folder)
      EXPECT_EQ(test::readText(data / "config.json.illisible" / "notes.txt"), "live_secret");
    else
      EXPECT_EQ(test::readText(data / "config.json.illisible"), "{broken");
    auto cfg = nlohmann::json::parse(test::readText(data / "config.json"), nullptr, false);
    EXPECT_EQ(cfg["listenAddr"], ":1935");
    const auto log = test::readText(data / "brivo.log");
    EXPECT_NE(log.find("config.json absent ou illisible"), std::string::npos);
    EXPECT_NE(log.find("Renseigne le chemin de ton image dans config.json (champ fillerFile)."),
              std::string::npos);

    // A second unreadable file goes beside the first, which stays whole.
    test::writeText(data / "config.json", "{second");
    test::Child again({BRIVO_BIN, "-genfiller"}, home / "out2.log",
                      {"LOCALAPPDATA=" + home.path().string(),
                       "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(), "DISPLAY="});
    EXPECT_EQ(again.wait(std::chrono::seconds(10)), 1) << test::readText(home / "out2.log");
    EXPECT_EQ(test::readText(data / "config.json.illisible.2"), "{second");
    if (c.folder)
      EXPECT_EQ(test::readText(data / "config.json.illisible" / "notes.txt"), "live_secret");
    else
      EXPECT_EQ(test::readText(data / "config.json.illisible"), "{broken");
  }
}

TEST(Program, ParseDemoPrintsTheHistoryAndFailsWhenTheDemoIsNotWhole) {
  test::TempDir home;
  auto fixture = std::filesystem::path(BRIVO_FIXTURES_DIR) / "cs2";
  std::string nuke = test::readText(fixture / "14065.dem");
  test::writeText(home / "cut.dem", nuke.substr(0, nuke.size() / 2));
  test::writeText(home / "notes.dem", "pas une démo");
  struct Case {
    std::filesystem::path demo;
    int exit;
    const char* map;
    size_t kills;
  };
  const Case cases[] = {
      {fixture / "14065.dem", 0, "de_nuke", 0}, {fixture / "14090.dem", 0, "cs_italy", 2},
      {home / "absent.dem", 1, "", 0},          {home / "notes.dem", 1, "", 0},
      {home / "cut.dem", 1, "de_nuke", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demo.filename().string());
    auto out = home / (c.demo.filename().string() + ".out");
    test::Child p({BRIVO_BIN, "-parsedemo", c.demo.string()}, out,
                  {"LOCALAPPDATA=" + home.path().string(), "DISPLAY="});
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), c.exit);
    // The object on standard output, beside the log's lines.
    std::string text = test::readText(out), object;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("time=", 0) != 0) object += line + "\n";
    auto j = nlohmann::json::parse(object);
    EXPECT_EQ(j["map"], c.map);
    EXPECT_EQ(j["kills"].size(), c.kills);
    EXPECT_EQ(j["count"], 0);
  }
}

}  // namespace
}  // namespace brivo::app
