// A stand-in for the game's window under Xvfb: one window that takes the
// focus and, with no window manager around, publishes itself as the active
// window with its process id. Every key press it receives is written to the
// file named by its first argument, one PC scan code (X key code - 8) a line.
// SIGUSR1 makes it take the focus back, as a streamer clicking into the game
// after another window came up; "<file>.focused" exists while it holds the
// keyboard focus.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

volatile std::sig_atomic_t refocus = 0;

void onUsr1(int) { refocus = 1; }

void takeFocus(Display* d, Window root, Window w) {
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string focusMark = std::string(argv[1]) + ".focused";
  std::signal(SIGUSR1, onUsr1);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  Window root = DefaultRootWindow(d);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | ExposureMask | FocusChangeMask);
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(d, w);
  XSync(d, False);
  XEvent e;
  do XNextEvent(d, &e);
  while (e.type != Expose);
  takeFocus(d, root, w);
  const int fd = ConnectionNumber(d);
  for (;;) {
    if (refocus) {
      refocus = 0;
      takeFocus(d, root, w);
    }
    if (!XPending(d)) {
      fd_set in;
      FD_ZERO(&in);
      FD_SET(fd, &in);
      timeval tv{0, 50 * 1000};
      select(fd + 1, &in, nullptr, nullptr, &tv);
      continue;
    }
    XNextEvent(d, &e);
    if (e.type == FocusIn || e.type == FocusOut) {
      if (e.type == FocusIn) {
        if (FILE* f = std::fopen(focusMark.c_str(), "w")) std::fclose(f);
      } else {
        std::remove(focusMark.c_str());
      }
      continue;
    }
    if (e.type != KeyPress) continue;
    FILE* f = std::fopen(argv[1], "a");
    if (!f) return 4;
    std::fprintf(f, "%u\n", e.xkey.keycode - 8);
    std::fclose(f);
  }
}
