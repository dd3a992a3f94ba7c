// The game's window under X11: the active window as the window manager
// publishes it (_NET_ACTIVE_WINDOW), its process (_NET_WM_PID) and that
// process's executable; keys read with XQueryKeymap and sent with XTest.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/game_input.h"

namespace brivo::platform {

namespace {

// A property of a window names a window that has gone: ignore the error
// instead of letting Xlib end the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The first 32-bit item of a window property; 0 when absent.
unsigned long cardinalProperty(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return 0;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long v = 0;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32)
    v = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return v;
}

// The executable of a process, or its first argument (a Windows game run
// through Proton shows "...\cs2.exe" there, its executable being Wine's).
bool processIsGame(unsigned long pid) {
  std::error_code ec;
  std::string proc = "/proc/" + std::to_string(pid);
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (!ec && isGameExecutable(exe.string())) return true;
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return !arg0.empty() && isGameExecutable(arg0);
}

class X11GameInput : public GameInput {
 public:
  explicit X11GameInput(LoggerPtr log) : log_(std::move(log)) {}
  ~X11GameInput() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  bool gameFocused() override {
    std::lock_guard lk(mu_);
    Display* d = display();
    if (!d) return false;
    Window active = cardinalProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active == 0) return false;
    unsigned long pid = cardinalProperty(d, active, "_NET_WM_PID", XA_CARDINAL);
    return pid != 0 && processIsGame(pid);
  }

  bool keyDown(Key k) override {
    std::lock_guard lk(mu_);
    Display* d = display();
    if (!d) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    auto down = [&](KeySym sym) {
      KeyCode code = XKeysymToKeycode(d, sym);
      return code != 0 && ((keys[code / 8] >> (code % 8)) & 1);
    };
    switch (k) {
      case Key::K:
        return down(XK_k);
      case Key::J:
        return down(XK_j);
      case Key::H:
        return down(XK_h);
      case Key::Ctrl:
        return down(XK_Control_L) || down(XK_Control_R);
      case Key::Alt:
        return down(XK_Alt_L) || down(XK_Alt_R);
      case Key::F:
        return down(XK_f);
    }
    return false;
  }

  bool typeChar(char32_t c, std::chrono::milliseconds hold) override {
    if (c == 0 || c > 0x10FFFF) return false;
    KeySym sym = c < 0x100 ? KeySym(c) : KeySym(0x01000000 | c);
    unsigned code = 0;
    bool shift = false;
    bool spare = false;
    {
      std::lock_guard lk(mu_);
      Display* d = display();
      if (!d || !xtest_) return false;
      code = XKeysymToKeycode(d, sym);
      if (code != 0) {
        shift = XkbKeycodeToKeysym(d, KeyCode(code), 0, 0) != sym;
      } else {
        // Not on the keyboard: a key with no symbol carries it for now.
        code = spareKeycode(d);
        if (code == 0) return false;
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(d, int(code), 2, both, 1);
        XSync(d, False);
        spare = true;
      }
      KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
      if (shift && shiftCode) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XFlush(d);
    }
    std::this_thread::sleep_for(hold);
    std::lock_guard lk(mu_);
    Display* d = display();
    if (!d) return false;
    bool up = XTestFakeKeyEvent(d, code, False, CurrentTime);
    KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift && shiftCode) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    XSync(d, False);
    if (spare) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, int(code), 2, none, 1);
      XSync(d, False);
    }
    return up;
  }

  bool tapScanCode(int scan, std::chrono::milliseconds hold) override {
    // evdev key codes follow the PC set 1 scan codes for the main block;
    // X's key codes are the evdev ones plus 8.
    if (scan <= 0 || scan > 0x58) return false;
    unsigned code = static_cast<unsigned>(scan) + 8;
    {
      std::lock_guard lk(mu_);
      Display* d = display();
      if (!d || !xtest_) return false;
      if (!XTestFakeKeyEvent(d, code, True, CurrentTime)) return false;
      XFlush(d);
    }
    std::this_thread::sleep_for(hold);
    std::lock_guard lk(mu_);
    Display* d = display();
    if (!d) return false;
    bool up = XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
    return up;
  }

 private:
  // The highest key code with no symbol at all; 0 when there is none.
  static unsigned spareKeycode(Display* d) {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(lo), hi - lo + 1, &per);
    if (!map) return 0;
    unsigned found = 0;
    for (int code = hi; code >= lo && found == 0; --code) {
      bool empty = true;
      for (int i = 0; i < per && empty; ++i) empty = map[(code - lo) * per + i] == NoSymbol;
      if (empty) found = unsigned(code);
    }
    XFree(map);
    return found;
  }

  Display* display() {
    if (dpy_) return dpy_;
    static std::once_flag once;
    std::call_once(once, [] {
      XInitThreads();
      XSetErrorHandler(ignoreXError);
    });
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return nullptr;
    int ev = 0, err = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(dpy_, &ev, &err, &major, &minor);
    if (!xtest_) log_->warn("Jeu : extension XTest absente, aucune touche ne sera envoyée.");
    return dpy_;
  }

  const LoggerPtr log_;
  std::mutex mu_;  // guards dpy_ (one Xlib connection, used by one thread at a time)
  Display* dpy_ = nullptr;
  bool xtest_ = false;
};

}  // namespace

std::unique_ptr<GameInput> makeGameInput(LoggerPtr log) {
  return std::make_unique<X11GameInput>(log ? std::move(log) : makeNullLogger());
}

}  // namespace brivo::platform
