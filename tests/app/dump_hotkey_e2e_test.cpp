// The real program on a desktop under Xvfb, between an OBS-like publisher
// (ffmpeg) and nginx-rtmp standing in for the Twitch ingest: the dump's hot
// key of config.json erases what the delay holds when the keyboard presses
// it, a new chord saved from the panel replaces it at once, and the program
// still stops in order.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "../relay/e2e_support.h"
#include "platform/desktop_session.h"
#include "support/testsupport.h"
#include "xtest_chord.h"

namespace brivo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DumpHotkeyProgram, TheKeyboardsChordErasesWhatTheDelayHolds) {
  if (!test::desktopToolsInstalled()) GTEST_SKIP() << "Xvfb, dbus-daemon or x11-utils missing";
  test::TempDir home;
  test::DesktopSession session(home.path());
  ASSERT_TRUE(session.ready());
  test::FakeTwitch twitch;
  ASSERT_TRUE(twitch.ok()) << twitch.log();

  // On ports of the system's choosing, which the program writes down.
  fs::create_directories(home / "Brivo");
  json cfg = {{"listenAddr", ":0"},
              {"twitchAddr", "127.0.0.1:" + std::to_string(twitch.port())},
              {"twitchApp", "app"},
              {"streamKey", "live_hotkey_e2e"},
              {"dumpHotkey", "Ctrl+Alt+D"}};
  test::writeText(home / "Brivo" / "config.json", cfg.dump(2));
  std::vector<std::string> env = session.env();
  for (std::string e :
       {"LOCALAPPDATA=" + home.path().string(), "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
        "HOME=" + home.path().string()})
    env.push_back(e);
  for (auto& e : test::anyPortEnv(home / "ports.json")) env.push_back(e);
  test::Child brivo({BRIVO_BIN}, home / "out.log", env);
  auto log = [&] { return test::readText(home / "Brivo" / "brivo.log"); };
  auto logged = [&](const std::string& needle, size_t n = 1) {
    return test::eventually([&] { return count(log(), needle) >= n; }, 30s);
  };
  const auto ports = test::waitForPorts(home / "ports.json", 20s, &brivo);
  ASSERT_TRUE(ports) << test::readText(home / "out.log");
  const int control = ports->control, rtmp = ports->rtmp;
  ASSERT_TRUE(logged("Raccourci d'effacement Ctrl+Alt+D actif.")) << log();
  // The panel's window comes up on start; the streamer closes it (the chord
  // works whatever has the focus).
  std::vector<unsigned long> windows;
  ASSERT_TRUE(test::eventually(
      [&] { return (windows = session.windowsTitled("Brivo — Twitch Delay Control")).size() == 1; },
      30s))
      << log();
  session.requestClose(windows[0]);
  ASSERT_TRUE(test::eventually(
      [&] { return session.windowsTitled("Brivo — Twitch Delay Control").empty(); }, 20s));

  httplib::Client panel("127.0.0.1", control);
  auto status = [&] { return json::parse(panel.Get("/status")->body); };
  ASSERT_EQ(panel.Post("/delay?sec=20")->status, 204);

  // OBS publishes; once 12 s have been sent, all of it is still held.
  const fs::path progress = home / "progress.txt";
  test::Child obs(
      test::obsLikePublish(20, "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/obs", progress),
      home / "ffmpeg.log");
  ASSERT_TRUE(test::eventually([&] { return test::sentSeconds(progress) >= 12; }, 60s))
      << test::readText(home / "ffmpeg.log") << log();

  // The chord: the default 10 s erased.
  ASSERT_TRUE(test::pressChord(session.display(), {XK_Control_L, XK_Alt_L, XK_d}));
  ASSERT_TRUE(logged(">>> Effacement : 10 s retirées du différé.")) << log();
  json st = status();
  EXPECT_EQ(st["lastDumpMs"], 10000) << st.dump();
  EXPECT_EQ(st["dumpedTotalMs"], st["lastDumpMs"]);
  EXPECT_EQ(st["delaySec"], 20.0);  // the delay stays

  // Another chord saved from the panel takes over at once; the old one is free.
  auto r = panel.Post("/config", R"({"dumpHotkey":"ctrl+alt+e"})", "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(logged("Raccourci d'effacement Ctrl+Alt+E actif.")) << log();
  ASSERT_TRUE(test::pressChord(session.display(), {XK_Control_L, XK_Alt_L, XK_d}));
  ASSERT_TRUE(test::pressChord(session.display(), {XK_Control_L, XK_Alt_L, XK_e}));
  ASSERT_TRUE(logged(">>> Effacement : ", 2)) << log();
  EXPECT_GT(status()["dumpedTotalMs"].get<std::int64_t>(), st["dumpedTotalMs"].get<std::int64_t>());
  obs.kill();

  // Stops in order, the watcher's thread with the rest.
  ASSERT_EQ(::kill(brivo.pid(), SIGTERM), 0);
  EXPECT_EQ(brivo.wait(10s), 0) << log() << test::readText(home / "out.log");
  EXPECT_EQ(count(log(), ">>> Effacement : "), 2u) << log();
  EXPECT_NE(log().find("Brivo arrêté."), std::string::npos);
}

}  // namespace
}  // namespace brivo
