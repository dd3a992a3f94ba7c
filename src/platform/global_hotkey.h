#pragma once
// A hot key for the whole desktop, whatever window has the focus (a game
// in full screen included). Linux: a passive key grab on the X root window
// through a connection of its own (XCB), for the chord with every state of
// Num Lock and Caps Lock; no window manager needed. Windows: RegisterHotKey
// on a message-only window of the watching thread.
#include <functional>
#include <memory>
#include <stop_token>

#include "common/hotkey.h"
#include "common/result.h"

namespace brivo::platform {

class GlobalHotkey {
 public:
  struct Calls {
    std::function<void()> ready;    // once the chord is held
    std::function<void()> pressed;  // each press; holding the keys down counts once
  };
  virtual ~GlobalHotkey() = default;
  // Takes `chord` and calls back on the calling thread until `stop` fires,
  // then gives the chord back and returns. An error at once when it cannot
  // be taken (no display, another program holds it), or when the display
  // goes away.
  virtual Status watch(const HotkeyChord& chord, std::stop_token stop, const Calls& calls) = 0;
};

// The system's implementation. Linux: the X display of $DISPLAY, opened by
// each watch.
std::unique_ptr<GlobalHotkey> makeGlobalHotkey();

}  // namespace brivo::platform
