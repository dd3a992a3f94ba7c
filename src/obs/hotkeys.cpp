#include "obs/hotkeys.h"

namespace brivo::obs {

HotkeyAction HotkeyDebounce::poll(TimePoint now, bool gameFocused, KeysDown keys) {
  if (!gameFocused) return HotkeyAction::None;
  if (quiet_ && now < quietUntil_) return HotkeyAction::None;
  HotkeyAction a = keys.k   ? HotkeyAction::Replay
                   : keys.j ? HotkeyAction::ToggleAdr
                   : keys.h ? HotkeyAction::ToggleEntry
                            : HotkeyAction::None;
  if (a != HotkeyAction::None) {
    quiet_ = true;
    quietUntil_ = now + kHotkeyQuiet;
  }
  return a;
}

}  // namespace brivo::obs
