// The in-game overlay under a window manager (openbox), as a streamer's
// desktop has one: with a compositor, a click on the screen goes through
// the overlay and the frame the manager put around it to the game below;
// without one, no overlay is made (it would be an opaque screen over the
// game) and the error says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "desktop_session.h"
#include "platform/desktop.h"

// XTest's events, declared here: its header brings back X11's short macro
// names that clash with the test framework's.
extern "C" int XTestFakeMotionEvent(Display*, int, int, int, unsigned long);
extern "C" int XTestFakeButtonEvent(Display*, unsigned int, int, unsigned long);

namespace brivo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool installed(const char* p) { return ::access(p, X_OK) == 0; }

// openbox managing the session's display; xcompmgr compositing it once
// asked.
struct ManagedDesktop {
  explicit ManagedDesktop(const fs::path& dir) : dir_(dir), session(dir) {
    if (!session.ready()) return;
    wm = test::Child({"/usr/bin/openbox", "--sm-disable"}, dir / "openbox.log", session.env());
    Display* d = XOpenDisplay(session.display().c_str());
    if (!d) return;
    // A window manager announces itself on the root window.
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", 0);
    bool managed = test::eventually(
        [&] {
          Atom type = 0;
          int format = 0;
          unsigned long n = 0, after = 0;
          unsigned char* data = nullptr;
          bool has = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, 0, AnyPropertyType,
                                        &type, &format, &n, &after, &data) == 0 &&
                     n == 1;
          if (data) XFree(data);
          return has;
        },
        30s);
    XCloseDisplay(d);
    ready = managed;
  }
  bool composite() {
    cm = test::Child({"/usr/bin/xcompmgr"}, dir_ / "xcompmgr.log", session.env());
    Display* d = XOpenDisplay(session.display().c_str());
    if (!d) return false;
    Atom cmSel = XInternAtom(d, "_NET_WM_CM_S0", 0);
    bool on = test::eventually([&] { return XGetSelectionOwner(d, cmSel) != 0; }, 30s);
    XCloseDisplay(d);
    return on;
  }
  fs::path dir_;
  test::DesktopSession session;
  test::Child wm, cm;
  bool ready = false;
};

OverlayOptions overlayOptions(const fs::path& dir) {
  OverlayOptions o;
  o.url = "about:blank";
  o.title = "Brivo HUD overlay";
  o.profileDir = dir / "overlay-profile";
  return o;
}

// One desktop for both (GTK keeps the first display it opens): first
// without a compositor, then with one.
TEST(OverlayUnderAWindowManager, RefusedWithoutACompositorClickThroughWithOne) {
  if (!test::desktopToolsInstalled() || !installed("/usr/bin/openbox") ||
      !installed("/usr/bin/xcompmgr"))
    GTEST_SKIP() << "Xvfb, dbus-daemon, x11-utils, openbox or xcompmgr missing";
  test::TempDir dir;
  ManagedDesktop desktop(dir.path());
  ASSERT_TRUE(desktop.ready);
  Display* d = XOpenDisplay(desktop.session.display().c_str());
  ASSERT_NE(d, nullptr);
  // The game: a window over the whole screen that records clicks.
  ::Window game = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 720, 0, 0, 0);
  XSelectInput(d, game, ButtonPressMask | StructureNotifyMask);
  XMapWindow(d, game);
  XSync(d, 0);
  XEvent e;
  ASSERT_TRUE(
      test::eventually([&] { return XCheckTypedWindowEvent(d, game, MapNotify, &e); }, 20s));
  auto desk = makeDesktop(nullptr);
  std::thread loop([&] { (void)desk->run(TrayMenu{}, {}); });
  const OverlayOptions opts = overlayOptions(dir.path());

  // No compositor: no overlay, and the reason.
  auto refused = desk->createOverlay(opts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("aucun compositeur"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(desktop.session.windowsTitled(opts.title).empty());

  ASSERT_TRUE(desktop.composite());
  std::shared_ptr<OverlayWindow> overlay;
  // GTK hears of the compositor from the X server: the next try makes it.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto made = desk->createOverlay(opts);
        if (made) overlay = *made;
        return bool(made);
      },
      20s));
  EXPECT_TRUE(overlay->visible());
  // The manager has put the overlay into a frame of its own.
  ::Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(d, ::Window(overlay->nativeId()), &root, &parent, &kids, &n));
  if (kids) XFree(kids);
  EXPECT_NE(parent, root);

  // A click in the middle of the screen, over the overlay: the game gets it.
  XTestFakeMotionEvent(d, -1, 640, 400, 0);
  XTestFakeButtonEvent(d, 1, 1, 0);
  XTestFakeButtonEvent(d, 1, 0, 0);
  XSync(d, 0);
  EXPECT_TRUE(
      test::eventually([&] { return XCheckTypedWindowEvent(d, game, ButtonPress, &e); }, 20s));

  XCloseDisplay(d);
  desk->quit();
  loop.join();
}

}  // namespace
}  // namespace brivo::platform
