// The real program on a desktop under Xvfb with a session bus and a tray
// host: its control window on start, the tray icon and its menu, the panel
// opened from the menu and from a second start (one window at a time), and
// "Quitter Brivo" stopping it in order with the pending save written.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "platform/desktop_session.h"
#include "support/testsupport.h"

namespace brivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTitle = "Brivo — Twitch Delay Control";

TEST(DesktopProgram, TrayOpensThePanelASecondStartShowsItAndQuitStopsInOrder) {
  if (!test::desktopToolsInstalled()) GTEST_SKIP() << "Xvfb, dbus-daemon or x11-utils missing";
  test::TempDir home;
  test::DesktopSession session(home.path());
  ASSERT_TRUE(session.ready());
  ASSERT_TRUE(session.startTrayHost());

  fs::create_directories(home / "Brivo");
  test::writeText(home / "Brivo" / "config.json", R"({"listenAddr": ":0", "game": "cs2"})");
  std::vector<std::string> env = session.env();
  for (std::string e :
       {"LOCALAPPDATA=" + home.path().string(), "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
        "HOME=" + home.path().string()})
    env.push_back(e);
  std::vector<std::string> firstEnv = env;
  for (auto& e : test::anyPortEnv(home / "ports.json")) firstEnv.push_back(e);
  test::Child brivo({BRIVO_BIN}, home / "out.log", firstEnv);
  auto log = [&] { return test::readText(home / "out.log"); };
  auto ports = test::waitForPorts(home / "ports.json", 20s, &brivo);
  ASSERT_TRUE(ports) << log();
  const int rtmp = ports->rtmp, control = ports->control, hudPort = ports->hud;
  // A second start looks for the first on its control port.
  env.push_back("BRIVO_CONTROL_PORT=" + std::to_string(control));

  auto oneWindow = [&] {
    std::vector<unsigned long> w;
    EXPECT_TRUE(
        test::eventually([&] { return (w = session.windowsTitled(kTitle)).size() == 1; }, 30s))
        << log();
    return w.empty() ? 0ul : w[0];
  };
  auto close = [&](unsigned long w) {
    session.requestClose(w);
    EXPECT_TRUE(test::eventually([&] { return session.windowsTitled(kTitle).empty(); }, 20s));
  };

  // The panel's window comes up on start.
  unsigned long w = oneWindow();
  ASSERT_NE(w, 0ul);
  close(w);

  // The tray icon with its menu.
  ASSERT_TRUE(test::eventually([&] { return !session.items().empty(); }, 30s)) << log();
  auto [name, path] = session.items().front();
  EXPECT_EQ(test::itemProperty(session.bus(), name, path, "Title"),
            "Brivo — différé Twitch (en cours)");
  const std::string menuPath = test::itemProperty(session.bus(), name, path, "Menu");
  std::vector<test::MenuEntry> entries;
  ASSERT_TRUE(test::eventually(
      [&] { return (entries = test::menuEntries(session.bus(), name, menuPath)).size() == 3; },
      20s));
  ASSERT_EQ(entries[0].label, "Ouvrir le panneau de contrôle");
  ASSERT_EQ(entries[2].label, "Quitter Brivo");

  // From the menu, twice in a row: one window.
  ASSERT_TRUE(test::clickMenu(session.bus(), name, menuPath, entries[0].id));
  w = oneWindow();
  ASSERT_TRUE(test::clickMenu(session.bus(), name, menuPath, entries[0].id));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(session.windowsTitled(kTitle).size(), 1u);
  close(w);

  // A second start hands over to the first, which shows its window.
  test::Child second({BRIVO_BIN}, home / "second.log", env);
  EXPECT_EQ(second.wait(20s), 0) << test::readText(home / "second.log");
  EXPECT_NE(test::readText(home / "second.log").find("Une instance de Brivo tourne déjà"),
            std::string::npos);
  w = oneWindow();
  EXPECT_NE(w, 0ul);

  // A change not saved yet, then "Quitter Brivo" with the window open.
  httplib::Client hud("127.0.0.1", hudPort);
  auto res = hud.Post("/api/options", R"({"radarSize": 430})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  test::clickMenu(session.bus(), name, menuPath, entries[2].id);
  EXPECT_EQ(brivo.wait(15s), 0) << log();
  EXPECT_NE(log().find("Brivo arrêté."), std::string::npos) << log();
  auto saved = nlohmann::json::parse(test::readText(home / "Brivo" / "hud.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["options"]["radarSize"], 430);
  // Nothing Brivo started keeps its ports.
  EXPECT_FALSE(test::waitForPort(control, 1s));
  EXPECT_FALSE(test::waitForPort(hudPort, 100ms));
  EXPECT_FALSE(test::waitForPort(rtmp, 100ms));
}

}  // namespace
}  // namespace brivo
