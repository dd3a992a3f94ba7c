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
  std::unique_ptr<platform::Desktop> desk = platform::makeDesktop(nullptr);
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
