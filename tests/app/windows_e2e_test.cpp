// The Windows program under Wine, driven from Linux: it makes its data
// folder in %LOCALAPPDATA%\Brivo, keeps the stream key protected there,
// relays a stream from ffmpeg (OBS's part) to nginx-rtmp (Twitch's) while the
// delay is raised then lowered, and answers the control panel.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "../relay/e2e_support.h"
#include "control/font_check.h"
#include "support/testsupport.h"

namespace brivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kStreamKey = "live_4242_windowsRelayKey";

struct WinePrefix {
  TempDir home;
  fs::path prefix = home / "prefix";
  std::vector<std::string> env() const {
    return {"WINEPREFIX=" + prefix.string(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
  }
  bool create() {
    Child boot({kWine, "wineboot", "-i"}, home / "wineboot.log", env());
    if (boot.wait(180s) != 0) return false;
    Child settle({"/usr/lib/wine/wineserver", "-w"}, home / "wineboot.log", env());
    settle.wait(60s);
    return fs::is_directory(prefix / "drive_c" / "users");
  }
  // %LOCALAPPDATA% of the prefix's user, as seen from Linux.
  fs::path localAppData() const {
    for (const auto& e : fs::directory_iterator(prefix / "drive_c" / "users"))
      if (e.path().filename() != "Public" && fs::is_directory(e.path() / "AppData" / "Local"))
        return e.path() / "AppData" / "Local";
    return {};
  }
  // Where the program writes its ports (anyPortEnv), as seen from Linux.
  fs::path portsFile() const { return home / "ports.json"; }
  // The program on ports of the system's choosing, its ports file named as
  // Wine's Z: drive shows it.
  std::vector<std::string> anyPortEnv() const {
    return {"BRIVO_CONTROL_PORT=0", "BRIVO_HUD_PORT=0",
            "BRIVO_PORTS_FILE=Z:" + portsFile().string()};
  }
  ~WinePrefix() {
    Child stop({"/usr/lib/wine/wineserver", "-k"}, {}, env());
    stop.wait(20s);
  }
};

TEST(WindowsProgram, RelaysUnderWineWithTheDelayRaisedThenLowered) {
  const fs::path exe = BRIVO_WINDOWS_EXE;
  if (!fs::exists(exe)) GTEST_SKIP() << "no Windows build at " << exe << " (make windows)";
  if (!fs::exists(kWine)) GTEST_SKIP() << "Wine is not installed (" << kWine << ")";

  FakeTwitch twitch;
  ASSERT_TRUE(twitch.ok()) << twitch.log();
  WinePrefix wine;
  ASSERT_TRUE(wine.create()) << readText(wine.home / "wineboot.log");
  const fs::path data = wine.localAppData() / "Brivo";
  ASSERT_FALSE(data.empty());
  fs::create_directories(data);

  writeText(data / "config.json",
            nlohmann::json{{"listenAddr", ":0"},
                           {"twitchAddr", "127.0.0.1:" + std::to_string(twitch.port())},
                           {"twitchApp", "app"},
                           {"streamKey", kStreamKey}}
                .dump(2));

  auto env = wine.env();
  for (auto& e : wine.anyPortEnv()) env.push_back(e);
  env.push_back("BRIVO_TEST_LAUNCHER=unused");
  Child brivo({(sourceDir() / "scripts" / "wine-run").string(), exe.string()},
              wine.home / "out.log", env);
  auto ports = waitForPorts(wine.portsFile(), 120s, &brivo);
  ASSERT_TRUE(ports) << readText(wine.home / "out.log");
  const int listen = ports->rtmp, control = ports->control;

  // Settings and log where a Windows user's programs keep theirs; the key
  // re-saved protected, never in clear.
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "brivo.log"); }, 10s));
  auto cfg = nlohmann::json::parse(readText(data / "config.json"), nullptr, false);
  ASSERT_FALSE(cfg.is_discarded());
  EXPECT_EQ(cfg.value("streamKey", "").rfind("dpapi:", 0), 0u) << cfg.dump();

  httplib::Client panel("127.0.0.1", control);
  panel.set_read_timeout(10s);
  auto delaySec = [&]() -> double {
    auto r = panel.Get("/status");
    if (!r || r->status != 200) return -1;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_discarded() ? -1 : j.value("delaySec", -1.0);
  };
  ASSERT_GE(delaySec(), 0.0);

  Child obs(obsLikePublish(24, "rtmp://127.0.0.1:" + std::to_string(listen) + "/live/obs"),
            wine.home / "ffmpeg.log");
  const fs::path rec = twitch.recording(kStreamKey);
  auto videoTags = [&] {
    size_t n = 0;
    if (fs::exists(rec))
      for (auto& t : readTags(rec)) n += t.type == 9;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return videoTags() >= 30; }, 30s))
      << twitch.log() << readText(data / "brivo.log");

  // Raised while live, then lowered again.
  auto r = panel.Post("/delay?sec=6", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_DOUBLE_EQ(delaySec(), 6.0);
  // Twitch's side holds still while the 6 s fill, then goes on delayed:
  // lowered once 3 s of delayed pictures (90 frames) have gone out.
  const size_t atRaise = videoTags();
  ASSERT_TRUE(eventually([&] { return videoTags() >= atRaise + 90; }, 30s)) << videoTags();
  r = panel.Post("/delay?sec=0", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_DOUBLE_EQ(delaySec(), 0.0);

  EXPECT_EQ(obs.wait(60s), 0) << readText(wine.home / "ffmpeg.log");
  // Twitch received one continuous stream: timestamps never going back nor
  // jumping, while the held seconds (no filler here: Wine has no ffmpeg
  // for it) are left out of the timeline rather than leaving a hole.
  ASSERT_TRUE(eventually([&] { return videoTags() >= 400; }, 30s)) << videoTags();
  uint32_t last = 0, widest = 0;
  size_t n = 0;
  for (const auto& t : readTags(rec)) {
    if (t.type != 9) continue;
    EXPECT_GE(t.timestamp, last);
    if (n++ > 0) widest = std::max(widest, t.timestamp - last);
    last = t.timestamp;
  }
  EXPECT_LT(widest, 1000u);
  EXPECT_GE(last, 14000u);

  const std::string log = readText(data / "brivo.log");
  EXPECT_EQ(log.find(kStreamKey), std::string::npos);
  EXPECT_EQ(readText(wine.home / "out.log").find(kStreamKey), std::string::npos);
}

// The installer, silent, as the user: the program in the user's own programs
// folder, a Start-menu entry, an uninstaller that removes them again and
// leaves the streamer's data.
TEST(WindowsProgram, InstallerIsPerUserAndUninstalls) {
  const fs::path setup = BRIVO_WINDOWS_SETUP;
  if (!fs::exists(setup)) GTEST_SKIP() << "no installer at " << setup << " (make windows)";
  if (!fs::exists(kWine)) GTEST_SKIP() << "Wine is not installed (" << kWine << ")";
  WinePrefix wine;
  ASSERT_TRUE(wine.create()) << readText(wine.home / "wineboot.log");
  const fs::path local = wine.localAppData();
  const fs::path user = local.parent_path().parent_path();
  fs::create_directories(local / "Brivo");
  writeText(local / "Brivo" / "config.json", "{}");

  Child install({kWine, setup.string(), "/S"}, wine.home / "setup.log", wine.env());
  EXPECT_EQ(install.wait(120s), 0) << readText(wine.home / "setup.log");
  const fs::path dir = local / "Programs" / "Brivo";
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "brivo.exe"); }, 30s));
  EXPECT_EQ(fs::file_size(dir / "brivo.exe"), fs::file_size(BRIVO_WINDOWS_EXE));
  EXPECT_TRUE(fs::exists(dir / "uninstall.exe"));
  const fs::path menu =
      user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Brivo";
  EXPECT_TRUE(fs::exists(menu / "Brivo.lnk"));

  // The uninstaller copies itself aside and returns at once, then removes the
  // program before the menu entry: wait for both to be gone.
  Child uninstall({kWine, (dir / "uninstall.exe").string(), "/S"}, wine.home / "setup.log",
                  wine.env());
  uninstall.wait(120s);
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "brivo.exe"); }, 60s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(menu / "Brivo.lnk"); }, 30s));
  EXPECT_TRUE(fs::exists(local / "Brivo" / "config.json"));
}

// A stock Windows PC: the installer in a fresh prefix puts ffmpeg (with its
// licences and fonts) beside brivo.exe, and nothing else on the Windows side
// has one. The installed program makes its filler with it, loops it to
// Twitch while a raised delay fills, and renders a highlight clip.
TEST(WindowsProgram, FromTheInstallerFillerAndHighlightsRunOnTheShippedFfmpeg) {
  const fs::path setup = BRIVO_WINDOWS_SETUP;
  if (!fs::exists(setup)) GTEST_SKIP() << "no installer at " << setup << " (make windows)";
  if (!fs::exists(kWine)) GTEST_SKIP() << "Wine is not installed (" << kWine << ")";
  FakeTwitch twitch;
  ASSERT_TRUE(twitch.ok()) << twitch.log();
  WinePrefix wine;
  ASSERT_TRUE(wine.create()) << readText(wine.home / "wineboot.log");
  const fs::path local = wine.localAppData();
  Child install({kWine, setup.string(), "/S"}, wine.home / "setup.log", wine.env());
  ASSERT_EQ(install.wait(180s), 0) << readText(wine.home / "setup.log");
  const fs::path dir = local / "Programs" / "Brivo";
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "uninstall.exe"); }, 30s));
  for (const char* f :
       {"brivo.exe", "ffmpeg.exe", "ffmpeg-SOURCES.txt", "licences/GPL-2.0.txt",
        "licences/x264-COPYING.txt", "licences/NotoSans-OFL.txt", "fonts/NotoSans-Bold.ttf"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;

  const fs::path data = local / "Brivo";
  fs::create_directories(data);
  writeText(data / "config.json",
            nlohmann::json{{"listenAddr", ":0"},
                           {"twitchAddr", "127.0.0.1:" + std::to_string(twitch.port())},
                           {"twitchApp", "app"},
                           {"streamKey", kStreamKey},
                           {"fillerWidth", 320},
                           {"fillerHeight", 180},
                           {"fillerFps", 30},
                           {"game", "cs2"},
                           {"highlights", true},
                           {"hlQuality", "standard"}}
                .dump(2));
  auto env = wine.env();
  for (auto& e : wine.anyPortEnv()) env.push_back(e);
  env.push_back("BRIVO_TEST_LAUNCHER=unused");
  Child brivo({(sourceDir() / "scripts" / "wine-run").string(), (dir / "brivo.exe").string()},
              wine.home / "out.log", env);
  const fs::path logFile = data / "brivo.log";
  auto logged = [&](const std::string& s) {
    return readText(logFile).find(s) != std::string::npos;
  };
  auto ports = waitForPorts(wine.portsFile(), 120s, &brivo);
  ASSERT_TRUE(ports) << readText(wine.home / "out.log");
  const int listen = ports->rtmp, control = ports->control, hud = ports->hud;
  ASSERT_TRUE(eventually([&] { return logged("Filler prêt"); }, 120s)) << readText(logFile);
  EXPECT_TRUE(logged("FFmpeg livré avec Brivo : "));
  EXPECT_FALSE(logged("Téléchargement de FFmpeg"));
  EXPECT_FALSE(logged("WebView2"));
  // The Windows program's pages bring their own font: decorated names draw
  // from it alone, on the control server; the HUD server has it too.
  {
    PlainLatinFonts fonts;
    Browser b({}, fonts.env());
    expectNamesRenderFromTheWebFont(b, "http://127.0.0.1:" + std::to_string(control) + "/overlay",
                                    decoratedNames());
    httplib::Client hudCli("127.0.0.1", hud);
    EXPECT_TRUE(eventually(
        [&] {
          auto css = hudCli.Get("/fonts/brivo.css");
          return css && css->status == 200 && css->body.find("Brivo Sans") != std::string::npos;
        },
        30s));
  }
  // The clip's frames, as they must reach Twitch.
  std::set<std::vector<std::uint8_t>> fillerFrames;
  auto keepFillerFrames = [&] {
    for (auto& t : readTags(data / "filler_generated.flv"))
      if (t.type == 9 && t.body.size() > 2 && t.body[1] == 1) fillerFrames.insert(t.body);
  };
  keepFillerFrames();
  ASSERT_FALSE(fillerFrames.empty());

  Child obs({"ffmpeg",
             "-hide_banner",
             "-loglevel",
             "error",
             "-re",
             "-f",
             "lavfi",
             "-i",
             "testsrc2=size=320x180:rate=30",
             "-f",
             "lavfi",
             "-i",
             "sine",
             "-t",
             "60",
             "-c:v",
             "libx264",
             "-preset",
             "ultrafast",
             "-g",
             "30",
             "-c:a",
             "aac",
             "-f",
             "flv",
             "rtmp://127.0.0.1:" + std::to_string(listen) + "/live/obs"},
            wine.home / "ffmpeg.log");
  const fs::path rec = twitch.recording(kStreamKey);
  auto fillerAtSink = [&] {
    size_t n = 0;
    if (fs::exists(rec))
      for (auto& t : readTags(rec)) n += t.type == 9 && fillerFrames.count(t.body);
    return n;
  };
  auto videoTags = [&] {
    size_t n = 0;
    if (fs::exists(rec))
      for (auto& t : readTags(rec)) n += t.type == 9;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return videoTags() >= 30; }, 60s)) << twitch.log();
  EXPECT_EQ(fillerAtSink(), 0u);  // live: no filler

  // The HUD's game state: a live round, then three kills a second apart.
  const auto token = nlohmann::json::parse(readText(data / "gsi_token.json"), nullptr, false)
                         .value("gsiToken", "");
  ASSERT_FALSE(token.empty());
  httplib::Client game("127.0.0.1", hud);
  auto post = [&](int kills) {
    nlohmann::json d = {
        {"auth", {{"token", token}}},
        {"provider", {{"steamid", "76561198000000001"}}},
        {"map", {{"round", 3}, {"phase", "live"}}},
        {"player",
         {{"steamid", "76561198000000001"},
          {"name", "Streamer"},
          {"state", {{"round_kills", kills}, {"round_killhs", 1}, {"round_totaldmg", 300}}}}}};
    auto r = game.Post("/", d.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  };
  post(0);

  httplib::Client panel("127.0.0.1", control);
  panel.set_read_timeout(30s);
  auto r = panel.Post("/delay?sec=8", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // While the delay fills, the clip loops to Twitch (the regenerated one,
  // with the delay written on it, once it is ready).
  ASSERT_TRUE(eventually(
      [&] {
        if (logged("Filler régénéré")) keepFillerFrames();
        return fillerAtSink() >= 30;
      },
      60s))
      << fillerAtSink() << "\n"
      << readText(logFile);
  r = panel.Post("/delay?sec=0", "", "text/plain");
  ASSERT_TRUE(r);

  for (int k = 1; k <= 3; ++k) {
    post(k);
    std::this_thread::sleep_for(1s);  // the kills' own pace, as in a game
  }
  ASSERT_TRUE(eventually([&] { return logged("Highlight capturé"); }, 60s)) << readText(logFile);
  r = panel.Post("/highlights/generate", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  ASSERT_TRUE(eventually([&] { return logged("Récap MONTAGE généré"); }, 240s))
      << readText(logFile);
  std::vector<fs::path> clips;
  for (auto& e : fs::recursive_directory_iterator(data / "highlights"))
    if (e.path().extension() == ".mp4" && e.path().filename().string().rfind("play_", 0) != 0)
      clips.push_back(e.path());
  ASSERT_FALSE(clips.empty());
  for (const auto& c : clips) {
    std::string why;
    EXPECT_TRUE(decodesToEnd(c, &why)) << c << ": " << why;
  }
  EXPECT_EQ(readText(logFile).find(kStreamKey), std::string::npos);
}

// The installer as Brivo's update starts it ("/S /relance", as the user)
// while the installed Brivo still runs: it waits for that Brivo to end,
// replaces the program without a window, and starts the new Brivo, which
// answers the panel.
TEST(WindowsProgram, TheUpdateInstallerReplacesTheRunningBrivoAndStartsTheNewOne) {
  const fs::path setup = BRIVO_WINDOWS_SETUP;
  if (!fs::exists(setup)) GTEST_SKIP() << "no installer at " << setup << " (make windows)";
  if (!fs::exists(kWine)) GTEST_SKIP() << "Wine is not installed (" << kWine << ")";
  WinePrefix wine;
  ASSERT_TRUE(wine.create()) << readText(wine.home / "wineboot.log");
  const fs::path local = wine.localAppData();
  Child install({kWine, setup.string(), "/S"}, wine.home / "setup.log", wine.env());
  ASSERT_EQ(install.wait(180s), 0) << readText(wine.home / "setup.log");
  const fs::path exe = local / "Programs" / "Brivo" / "brivo.exe";
  ASSERT_TRUE(eventually([&] { return fs::exists(exe); }, 30s));
  // The installed program, marked so its replacement shows (a PE file
  // ignores what follows its sections).
  const auto size = fs::file_size(exe);
  {
    std::ofstream mark(exe, std::ios::binary | std::ios::app);
    mark << "old brivo";
  }
  const fs::path data = local / "Brivo";
  fs::create_directories(data);
  writeText(data / "config.json", R"({"listenAddr": ":0"})");
  auto env = wine.env();
  for (auto& e : wine.anyPortEnv()) env.push_back(e);
  env.push_back("BRIVO_TEST_LAUNCHER=unused");
  Child old({kWine, exe.string()}, wine.home / "old.log", env);
  ASSERT_TRUE(waitForPorts(wine.portsFile(), 120s, &old)) << readText(wine.home / "old.log");
  // The new Brivo, started with the same environment, says its own ports.
  fs::remove(wine.portsFile());

  Child update({kWine, setup.string(), "/S", "/relance"}, wine.home / "update.log", env);
  // Brivo ends a moment after starting the installer; here the test ends it.
  Child kill({kWine, "taskkill", "/F", "/IM", "brivo.exe"}, wine.home / "kill.log", env);
  kill.wait(60s);
  old.wait(60s);  // the old Brivo is gone: what answers next is the new one
  ASSERT_EQ(update.wait(180s), 0) << readText(wine.home / "update.log");
  EXPECT_TRUE(eventually([&] { return fs::file_size(exe) == size; }, 60s)) << "not replaced";
  // The new Brivo, started by the installer, answers the panel.
  auto ports = waitForPorts(wine.portsFile(), 120s);
  ASSERT_TRUE(ports) << readText(data / "brivo.log");
  httplib::Client panel("127.0.0.1", ports->control);
  panel.set_read_timeout(5s);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = panel.Get("/status");
        return r && r->status == 200;
      },
      120s))
      << readText(data / "brivo.log");
  Child stop({kWine, "taskkill", "/F", "/IM", "brivo.exe"}, wine.home / "kill.log", env);
  stop.wait(60s);
}

bool runOpenssl(std::vector<std::string> args, const fs::path& log) {
  args.insert(args.begin(), "openssl");
  Child c(args, log);
  return c.wait(60s) == 0;
}

// A test authority in the prefix user's Root store, written as Windows keeps
// it in the registry (crypt32 reads that store when it builds a chain): the
// key named by the certificate's SHA-1 in capitals, its "Blob" the
// serialised certificate (property 32: the DER encoding).
bool trustInPrefix(const WinePrefix& wine, const fs::path& caPem, const fs::path& log) {
  const fs::path der = wine.home / "ca.der";
  if (!runOpenssl({"x509", "-in", caPem.string(), "-outform", "DER", "-out", der.string()}, log))
    return false;
  const std::string bytes = readText(der);
  std::string blob;
  auto dword = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += fmt::format("{:02X}", (v >> (8 * i)) & 0xFF);
  };
  dword(32);
  dword(1);
  dword(static_cast<std::uint32_t>(bytes.size()));
  for (unsigned char c : bytes) blob += fmt::format("{:02X}", c);
  if (!runOpenssl({"x509", "-in", caPem.string(), "-noout", "-fingerprint", "-sha1", "-out",
                   (wine.home / "ca.sha1").string()},
                  log))
    return false;
  std::string thumb;
  for (char c : readText(wine.home / "ca.sha1").substr(readText(wine.home / "ca.sha1").find('=')))
    if (std::isxdigit(static_cast<unsigned char>(c)))
      thumb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (thumb.size() != 40) return false;
  Child add({kWine, "reg", "add",
             "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumb, "/v",
             "Blob", "/t", "REG_BINARY", "/d", blob, "/f"},
            log, wine.env());
  return add.wait(60s) == 0;
}

// A file as openssl s_server -HTTP sends it: the whole answer.
void writeAnswer(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      << "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
      << body.size() << "\r\n\r\n"
      << body;
}

// The self-update as a user gets it, with the test programs of the Windows
// build (their own versions, a test release key) and an update server on
// https whose authority the prefix trusts: an update signed with another key
// is refused and the program runs on; the signed one is downloaded, checked,
// installed silently over the running program, and the new version answers.
TEST(WindowsProgram, TheSelfUpdateInstallsASignedUpdateFromItsServerAndTheNewVersionAnswers) {
  const fs::path dir = BRIVO_WINDOWS_UPDATE_TEST;
  const fs::path setup = dir / "brivo-setup.exe";
  if (!fs::exists(setup) || !fs::exists(dir / "old" / "brivo.exe"))
    GTEST_SKIP() << "no update test programs in " << dir << " (make windows-all)";
  if (!fs::exists(kWine)) GTEST_SKIP() << "Wine is not installed (" << kWine << ")";
  // The test key is in the test programs only, never in the shipped one.
  std::string testKey;
  {
    std::istringstream in(readText(dir / "test_release_key.inc"));
    for (std::string byte; std::getline(in >> std::ws, byte, ',');)
      testKey += static_cast<char>(std::stoi(byte, nullptr, 16));
  }
  ASSERT_EQ(testKey.size(), 65u);
  EXPECT_NE(readText(dir / "old" / "brivo.exe").find(testKey), std::string::npos);
  if (fs::exists(BRIVO_WINDOWS_EXE))
    EXPECT_EQ(readText(BRIVO_WINDOWS_EXE).find(testKey), std::string::npos);

  WinePrefix wine;
  ASSERT_TRUE(wine.create()) << readText(wine.home / "wineboot.log");
  const fs::path log = wine.home / "openssl.log";

  // The update server's certificate, from a test authority the prefix trusts.
  const fs::path tls = wine.home / "tls";
  fs::create_directories(tls);
  std::ofstream(tls / "leaf.ext") << "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n"
                                     "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  ASSERT_TRUE(
      runOpenssl(
          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Brivo update test root",
           "-days", "2", "-keyout", (tls / "ca.key").string(), "-out", (tls / "ca.pem").string()},
          log) &&
      runOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                  (tls / "leaf.key").string(), "-out", (tls / "leaf.csr").string()},
                 log) &&
      runOpenssl(
          {"x509", "-req", "-in", (tls / "leaf.csr").string(), "-CA", (tls / "ca.pem").string(),
           "-CAkey", (tls / "ca.key").string(), "-set_serial", "1", "-days", "2", "-extfile",
           (tls / "leaf.ext").string(), "-out", (tls / "leaf.pem").string()},
          log))
      << readText(log);
  ASSERT_TRUE(trustInPrefix(wine, tls / "ca.pem", log)) << readText(log);

  // What the server offers first: the update with a signature of another key.
  const fs::path www = wine.home / "www";
  const std::string installer = readText(setup);
  writeAnswer(www / "dl" / "brivo-setup.exe", installer);
  ASSERT_TRUE(runOpenssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                          (tls / "other.pem").string()},
                         log) &&
              runOpenssl({"dgst", "-sha256", "-sign", (tls / "other.pem").string(), "-out",
                          (tls / "other.sig").string(), setup.string()},
                         log))
      << readText(log);
  writeAnswer(www / "dl" / "brivo-setup.exe.sig", readText(tls / "other.sig"));
  // On a port of the system's choosing, which s_server prints.
  Child server(
      {"sh", "-c",
       "cd '" + www.string() + "' && exec openssl s_server -HTTP -accept 127.0.0.1:0 -cert '" +
           (tls / "leaf.pem").string() + "' -key '" + (tls / "leaf.key").string() + "'"},
      wine.home / "s_server.log");
  auto served = waitForReportedPort(wine.home / "s_server.log", "ACCEPT 127.0.0.1:", 30s, server);
  ASSERT_TRUE(served) << readText(wine.home / "s_server.log");
  const int port = *served;

  // The older test program, installed where the installer puts Brivo.
  const fs::path local = wine.localAppData();
  const fs::path exe = local / "Programs" / "Brivo" / "brivo.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(dir / "old" / "brivo.exe", exe);
  const fs::path data = local / "Brivo";
  fs::create_directories(data);
  writeText(data / "config.json", R"({"listenAddr": ":0"})");
  auto env = wine.env();
  for (auto& e : wine.anyPortEnv()) env.push_back(e);
  env.push_back("BRIVO_UPDATE_BASE=https://127.0.0.1:" + std::to_string(port));
  Child old({kWine, exe.string()}, wine.home / "old.log", env);
  auto ports = waitForPorts(wine.portsFile(), 120s, &old);
  ASSERT_TRUE(ports) << readText(wine.home / "old.log");
  // The new Brivo inherits the environment and says its own ports.
  fs::remove(wine.portsFile());

  httplib::Client panel("127.0.0.1", ports->control);
  panel.set_read_timeout(120s);
  auto version = [&]() -> std::string {
    auto r = panel.Get("/status");
    if (!r || r->status != 200) return "";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_discarded() ? "" : j.value("version", "");
  };
  // The versions src/app/CMakeLists.txt gives the two test programs.
  ASSERT_EQ(version(), "0.1.0");

  auto refused = panel.Post("/update", "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_NE(refused->body.find("installeur refusé"), std::string::npos) << refused->body;
  std::error_code ec;
  EXPECT_EQ(fs::directory_iterator(data / "updates", ec), fs::directory_iterator())
      << "a refused installer is removed";
  EXPECT_EQ(version(), "0.1.0") << "still running";

  fs::copy_file(dir / "brivo-setup.exe.sig", tls / "good.sig");
  writeAnswer(www / "dl" / "brivo-setup.exe.sig", readText(tls / "good.sig"));
  auto started = panel.Post("/update", "", "text/plain");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 204) << started->body << readText(data / "brivo.log");
  // Brivo leaves by itself once the installer has started.
  EXPECT_NE(old.wait(60s), -1) << "the old Brivo did not stop";

  // The installer replaced the program without a window and started the new
  // one, which answers with its own version.
  auto fresh = waitForPorts(wine.portsFile(), 180s);
  ASSERT_TRUE(fresh) << readText(data / "brivo.log");
  httplib::Client newPanel("127.0.0.1", fresh->control);
  newPanel.set_read_timeout(5s);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = newPanel.Get("/status");
        if (!r || r->status != 200) return false;
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        return !j.is_discarded() && j.value("version", "") == "0.2.0";
      },
      60s))
      << readText(data / "brivo.log");
  EXPECT_TRUE(readText(exe) == readText(dir / "new" / "brivo.exe")) << "not the new program";
  const std::string brivoLog = readText(data / "brivo.log");
  EXPECT_NE(brivoLog.find("Mise à jour : installeur lancé"), std::string::npos) << brivoLog;
  Child stop({kWine, "taskkill", "/F", "/IM", "brivo.exe"}, wine.home / "kill.log", env);
  stop.wait(60s);
}

}  // namespace
}  // namespace brivo::test
