// The overlay for real under Xvfb: Ctrl+Alt+F pressed through XTest over a
// focused stand-in of the game makes a WebKitGTK window kept above, with an
// empty input shape (clicks go to the game), and the console command is
// typed into the game once the keys are up; the next press hides it and
// restores the game's HUD.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "ingame/overlay.h"
#include "platform/desktop_session.h"

// XTest's key event and the Shape extension's rectangles, declared here:
// their headers bring back X11's short macro names (Bool, None...) that
// clash with the test framework's.
extern "C" int XTestFakeKeyEvent(Display*, unsigned int, int, unsigned long);
extern "C" XRectangle* XShapeGetRectangles(Display*, Window, int kind, int* count, int* ordering);

namespace brivo::ingame {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Presses (or releases) Ctrl, Alt and F on the display.
void combo(const std::string& display, bool down) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  for (KeySym s : {XK_Control_L, XK_Alt_L, XK_f})
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), down ? 1 : 0, CurrentTime);
  XSync(d, 0);
  XCloseDisplay(d);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// How many times the game got a whole console command: the console key, two
// backspaces, and later Enter then Escape.
int commandsTyped(const std::vector<std::string>& keys) {
  int n = 0;
  for (size_t i = 0; i + 2 < keys.size(); ++i) {
    if (keys[i] != "41" || keys[i + 1] != "14" || keys[i + 2] != "14") continue;
    for (size_t j = i + 3; j + 1 < keys.size(); ++j)
      if (keys[j] == "28" && keys[j + 1] == "1") {
        ++n;
        i = j;
        break;
      }
  }
  return n;
}

TEST(InGameOverlayX11, HotKeyShowsAnAboveClickThroughWindowThenTypesTheCommand) {
  if (!test::desktopToolsInstalled() || ::access("/usr/bin/xcompmgr", X_OK) != 0)
    GTEST_SKIP() << "Xvfb, dbus-daemon, x11-utils or xcompmgr missing";
  test::TempDir dir;
  test::DesktopSession session(dir.path());
  ASSERT_TRUE(session.ready());
  // A compositor, without which no overlay is made (it could not be
  // transparent).
  test::Child compositor({"/usr/bin/xcompmgr"}, dir / "xcompmgr.log", session.env());
  {
    Display* d = XOpenDisplay(session.display().c_str());
    ASSERT_NE(d, nullptr);
    Atom cm = XInternAtom(d, "_NET_WM_CM_S0", 0);
    ASSERT_TRUE(test::eventually([&] { return XGetSelectionOwner(d, cm) != 0; }, 30s));
    XCloseDisplay(d);
  }

  auto desk = platform::makeDesktop(nullptr);
  std::thread loop([&] { (void)desk->run(platform::TrayMenu{}, {}); });
  auto input = platform::makeGameInput(nullptr);
  fs::copy_file(BRIVO_FAKE_GAME, dir / "cs2");
  auto keys = dir / "keys.txt";
  test::Child game({(dir / "cs2").string(), keys.string()}, dir / "game.log", session.env());
  ASSERT_TRUE(test::eventually([&] { return input->gameFocused(); }, 20s));

  TaskGroup tasks;
  platform::OverlayOptions opts;
  opts.url = "about:blank";
  opts.title = "Brivo HUD overlay";
  opts.profileDir = dir / "wv2-ingame";
  InGameOverlay overlay(
      OverlayDeps{*desk, *input, tasks, makeNullLogger(), opts, [] { return "grave"; }});
  overlay.startHotkey();

  combo(session.display(), true);
  ASSERT_TRUE(test::eventually([&] { return overlay.visible(); }, 60s));
  auto wins = session.windowsTitled(opts.title);
  ASSERT_EQ(wins.size(), 1u);
  // Still held: no command yet.
  EXPECT_EQ(commandsTyped(lines(test::readText(keys))), 0);
  combo(session.display(), false);

  std::string state = session.xprop(wins[0], "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  // The input shape has no rectangle: clicks go through to the game.
  {
    Display* d = XOpenDisplay(session.display().c_str());
    ASSERT_NE(d, nullptr);
    int count = -1, ordering = 0;
    constexpr int kShapeInput = 2;
    XRectangle* rects = XShapeGetRectangles(d, wins[0], kShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0);
    if (rects) XFree(rects);
    XCloseDisplay(d);
  }
  // The window covers the screen.
  std::string geo =
      test::output({"xwininfo", "-id", std::to_string(wins[0])}, dir.path(), session.display());
  EXPECT_NE(geo.find("Width: 1280"), std::string::npos) << geo;
  EXPECT_NE(geo.find("Height: 720"), std::string::npos) << geo;
  // The game kept the focus and got the command hiding its HUD.
  EXPECT_TRUE(input->gameFocused());
  ASSERT_TRUE(
      test::eventually([&] { return commandsTyped(lines(test::readText(keys))) == 1; }, 30s))
      << test::readText(keys);

  // Second press: hidden, the HUD restored.
  combo(session.display(), true);
  ASSERT_TRUE(test::eventually([&] { return !overlay.visible(); }, 20s));
  combo(session.display(), false);
  ASSERT_TRUE(
      test::eventually([&] { return commandsTyped(lines(test::readText(keys))) == 2; }, 30s))
      << test::readText(keys);
  EXPECT_TRUE(session.windowsTitled(opts.title).empty());

  // Third: the same window again.
  combo(session.display(), true);
  ASSERT_TRUE(test::eventually([&] { return overlay.visible(); }, 20s));
  combo(session.display(), false);
  EXPECT_EQ(session.windowsTitled(opts.title), wins);

  tasks.stop();
  desk->quit();
  loop.join();
}

}  // namespace
}  // namespace brivo::ingame
