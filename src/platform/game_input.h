#pragma once
// The game's window as Brivo drives it: is it the focused window, is a key
// held down, and key presses sent to it. Linux: X11 (the active window's
// process through _NET_ACTIVE_WINDOW and _NET_WM_PID, XQueryKeymap, XTest);
// Windows: GetForegroundWindow, GetAsyncKeyState, SendInput.
#include <chrono>
#include <memory>
#include <string>

#include "common/log.h"

namespace brivo::platform {

// The keys Brivo reads: K, J and H while the game has the focus; Ctrl, Alt
// (either side) and F for the overlay's hot key, whatever has the focus.
enum class Key { K, J, H, Ctrl, Alt, F };

class GameInput {
 public:
  virtual ~GameInput() = default;
  // True when the focused window belongs to the game's process (its
  // executable is cs2, or cs2.exe); false on any failure.
  virtual bool gameFocused() = 0;
  // True while `k` is held down; false when it cannot be read.
  virtual bool keyDown(Key k) = 0;
  // Presses and releases the key of PC scan code `scan` (set 1: 2 is the
  // key 1, 11 the key 0), `hold` apart. True when both events were sent.
  virtual bool tapScanCode(int scan, std::chrono::milliseconds hold) = 0;
  // Presses and releases a key typing `c`, `hold` apart (Windows: the
  // character itself, cut to 16 bits; X11: its key, with Shift when the
  // character is on the shifted level, or a spare key mapped to it for the
  // time of the press). True when both events were sent.
  virtual bool typeChar(char32_t c, std::chrono::milliseconds hold) {
    (void)c;
    (void)hold;
    return false;
  }
};

// The system's implementation. Linux: the X display of $DISPLAY, opened on
// first use (every call fails while there is none).
std::unique_ptr<GameInput> makeGameInput(LoggerPtr log);

// True when an executable path names the game: its base name, lower-cased,
// is "cs2" or "cs2.exe" (either separator).
bool isGameExecutable(const std::string& path);

}  // namespace brivo::platform
