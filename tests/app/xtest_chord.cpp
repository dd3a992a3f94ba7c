/*
 * Sends a key chord to an X display over a connection opened and closed within each call.
 */
#include "xtest_chord.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <iterator>

namespace brivo::test {

bool pressChord(const std::string& display, std::initializer_list<unsigned long> keysyms) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // A keycode names a physical key, not a shifted symbol, so Shift must be listed before the key
  // it modifies.
  for (unsigned long k : keysyms) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace brivo::test
