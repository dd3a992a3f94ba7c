// A stand-in for the game's window under Xvfb: one window that takes the
// focus and, with no window manager around, publishes itself as the active
// window with its process id. Every key press it receives is written to the
// file named by its first argument, one PC scan code (X key code - 8) a line.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  Window root = DefaultRootWindow(d);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | ExposureMask);
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(d, w);
  XSync(d, False);
  XEvent e;
  do XNextEvent(d, &e);
  while (e.type != Expose);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  XSync(d, False);
  for (;;) {
    XNextEvent(d, &e);
    if (e.type != KeyPress) continue;
    FILE* f = std::fopen(argv[1], "a");
    if (!f) return 4;
    std::fprintf(f, "%u\n", e.xkey.keycode - 8);
    std::fclose(f);
  }
}
