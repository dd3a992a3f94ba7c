// The desktop under Xvfb with a session bus of its own: the tray icon as
// the panel's host sees it (registered, its menu, a click, the quit) and
// the icon file's privacy; nothing made without a display.
// Each test runs in a process of its own (GTK keeps one display).
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/assets.h"
#include "platform/desktop_session.h"

namespace brivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The loop on a thread of its own, as the program runs it on its main one.
struct RunningDesktop {
  std::unique_ptr<platform::Desktop> desk = platform::makeDesktop(makeStderrLogger());
  std::promise<Status> ended;
  std::future<Status> endedF = ended.get_future();
  std::thread loop;
  explicit RunningDesktop(platform::TrayMenu menu) {
    loop = std::thread([this, menu = std::move(menu)] { ended.set_value(desk->run(menu, {})); });
  }
  ~RunningDesktop() {
    if (desk) desk->quit();
    if (loop.joinable()) loop.join();
  }
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
}

TEST(DesktopGtk, TrayIconRegistersWithItsMenuAndClicksReachTheItems) {
  if (!test::desktopToolsInstalled()) GTEST_SKIP() << "Xvfb, dbus-daemon or x11-utils missing";
  test::TempDir dir;
  test::DesktopSession session(dir.path());
  ASSERT_TRUE(session.ready());
  ASSERT_TRUE(session.startTrayHost());

  std::atomic<int> opened{0};
  platform::TrayMenu menu;
  menu.icon = *asset("logo.png");
  menu.tooltip = "Brivo — différé Twitch (en cours)";
  RunningDesktop* running = nullptr;
  menu.items = {{"Ouvrir le panneau de contrôle", "Afficher la fenêtre Brivo", [&] { ++opened; }},
                {},
                {"Quitter Brivo", "Arrêter l'application", [&] { running->desk->quit(); }}};
  RunningDesktop r(menu);
  running = &r;

  ASSERT_TRUE(test::eventually([&] { return !session.items().empty(); }, 30s));
  auto [name, path] = session.items().front();
  EXPECT_EQ(test::itemProperty(session.bus(), name, path, "Title"), menu.tooltip);
  // The icon: a file only the user can read, in a folder only the user can
  // enter, named by the item.
  std::string iconName = test::itemProperty(session.bus(), name, path, "IconName");
  std::string themePath = test::itemProperty(session.bus(), name, path, "IconThemePath");
  ASSERT_FALSE(themePath.empty());
  fs::path icon = fs::path(themePath) / (iconName + ".png");
  ASSERT_TRUE(fs::exists(icon)) << icon;
  EXPECT_EQ(test::readText(icon), std::string(menu.icon));
  EXPECT_EQ(modeOf(themePath), 0700u);
  EXPECT_EQ(modeOf(icon), 0600u);
  EXPECT_EQ(fs::path(themePath).parent_path(), fs::temp_directory_path());

  std::string menuPath = test::itemProperty(session.bus(), name, path, "Menu");
  ASSERT_FALSE(menuPath.empty());
  std::vector<test::MenuEntry> entries;
  ASSERT_TRUE(test::eventually(
      [&] { return (entries = test::menuEntries(session.bus(), name, menuPath)).size() == 3; },
      20s));
  EXPECT_EQ(entries[0].label, "Ouvrir le panneau de contrôle");
  EXPECT_EQ(entries[1].label, "-");
  EXPECT_EQ(entries[2].label, "Quitter Brivo");

  ASSERT_TRUE(test::clickMenu(session.bus(), name, menuPath, entries[0].id));
  EXPECT_TRUE(test::eventually([&] { return opened == 1; }, 20s));
  // "Quitter Brivo" ends the loop, normally (its answer may not come: the
  // loop that would send it has ended).
  test::clickMenu(session.bus(), name, menuPath, entries[2].id);
  ASSERT_EQ(r.endedF.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.endedF.get());
  EXPECT_FALSE(r.desk->running());
  // The icon's folder goes with the desktop.
  r.loop.join();
  r.desk.reset();
  EXPECT_FALSE(fs::exists(themePath));
}

// The loop turns on the test's main thread, as in the program: WebKit ends
// its web context at exit and insists on the thread that ran it.
TEST(DesktopGtk, ControlWindowHasItsTitleSizeAndIconAndEndsWhenClosed) {
  if (!test::desktopToolsInstalled()) GTEST_SKIP() << "Xvfb, dbus-daemon or x11-utils missing";
  test::TempDir dir;
  test::DesktopSession session(dir.path());
  ASSERT_TRUE(session.ready());
  auto desk = platform::makeDesktop(makeStderrLogger());

  const std::string title = "Brivo — Twitch Delay Control";
  auto open = [&](std::atomic<int>& shown) {
    return std::async(std::launch::async, [&] {
      platform::WindowOptions w;
      w.url = "data:text/html,<p>panneau</p>";
      w.title = title;
      w.icon = *asset("logo.png");
      w.onOpen = [&] { ++shown; };
      return desk->runWindow(w);
    });
  };
  auto checks = [&] {
    ASSERT_TRUE(test::eventually([&] { return desk->running(); }, 20s));
    for (int round = 0; round < 2; ++round) {
      std::atomic<int> shown{0};
      auto ended = open(shown);
      std::vector<unsigned long> wins;
      ASSERT_TRUE(
          test::eventually([&] { return (wins = session.windowsTitled(title)).size() == 1; }, 30s))
          << "round " << round;
      EXPECT_EQ(shown, 1);
      const std::string size =
          test::output({"xwininfo", "-id", std::to_string(wins[0])}, dir.path(), session.display());
      EXPECT_NE(size.find("Width: 760"), std::string::npos) << size;
      EXPECT_NE(size.find("Height: 880"), std::string::npos) << size;
      // The icon as the window manager reads it: width, height, then pixels.
      const std::string icon = session.xprop(wins[0], "_NET_WM_ICON");
      EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << icon;
      EXPECT_NE(icon.find("Icon ("), std::string::npos) << icon.substr(0, 200);
      // Open until the user closes it, then gone.
      EXPECT_EQ(ended.wait_for(500ms), std::future_status::timeout);
      session.requestClose(wins[0]);
      ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(ended.get());
      EXPECT_TRUE(test::eventually([&] { return session.windowsTitled(title).empty(); }, 10s));
    }
  };
  std::thread checker([&] {
    checks();
    desk->quit();
  });
  EXPECT_TRUE(desk->run(platform::TrayMenu{}, {}));
  checker.join();
}

TEST(Desktop, WithoutADisplayNothingIsMade) {
  ::setenv("DISPLAY", "", 1);
  auto desk = platform::makeDesktop(nullptr);
  EXPECT_FALSE(desk->run(platform::TrayMenu{}, {}));
  EXPECT_FALSE(desk->running());
  platform::WindowOptions w;
  w.url = "about:blank";
  EXPECT_FALSE(desk->runWindow(w));
  test::TempDir dir;
  platform::OverlayOptions o;
  o.profileDir = dir / "profile";
  EXPECT_FALSE(desk->createOverlay(o));
}

}  // namespace
}  // namespace brivo
