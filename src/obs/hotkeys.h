#pragma once
// The in-game keys of the replay feature: K saves a replay, J and H flip the
// ADR and Entry screens. Read only while the game has the focus; after a key
// has acted every key is ignored for a while, so one long press (or a
// double tap) acts once.
#include <chrono>

namespace brivo::obs {

enum class HotkeyAction { None, Replay, ToggleAdr, ToggleEntry };

struct KeysDown {
  bool k = false, j = false, h = false;
};

inline constexpr std::chrono::milliseconds kHotkeyQuiet{1200};

class HotkeyDebounce {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One poll at `now`: the action to run, K before J before H.
  HotkeyAction poll(TimePoint now, bool gameFocused, KeysDown keys);

 private:
  bool quiet_ = false;
  TimePoint quietUntil_{};
};

}  // namespace brivo::obs
