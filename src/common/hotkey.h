#pragma once
// A key chord for a global hot key, as the streamer types it in the
// settings: modifiers and one key joined by "+" ("Ctrl+Alt+D", "Maj+F9").
// The key's codes on both systems come with it, so that the platform's
// watchers need no table of their own.
#include <string>
#include <string_view>

#include "common/result.h"

namespace brivo {

struct HotkeyChord {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;         // the Windows (Super) key
  std::string key;          // the key's name as written back ("D", "F9", "Space")
  unsigned keysym = 0;      // X11 keysym (a letter's lower-case one)
  unsigned virtualKey = 0;  // Windows virtual-key code

  bool operator==(const HotkeyChord&) const = default;
};

// The overlay's own hot key (held-key watcher), which a dump chord must not
// take.
inline constexpr const char* kOverlayHotkeyText = "Ctrl+Alt+F";

// Parses a chord. Case and spaces around the parts do not matter;
// modifiers: Ctrl (Control, Ctl), Alt, Shift (Maj), Win (Super, Meta, Cmd);
// keys: A-Z, 0-9, F1-F24, Num0-Num9, Space (Espace), Pause, Insert
// (Inser), Delete (Suppr), Home (Début), End (Fin), PageUp, PageDown, Up,
// Down, Left, Right (Haut, Bas, Gauche, Droite). A key that types
// something needs Ctrl, Alt or Win with it (alone, or with Shift only, it
// would be taken from every program); F1-F24 and Pause may stand alone.
// The error is French, for the panel.
Result<HotkeyChord> parseHotkey(std::string_view text);

// The chord written back in its usual form: "Ctrl+Alt+Shift+Win+Key".
std::string hotkeyText(const HotkeyChord& c);

// A setting's value as saved: empty stays empty (no hot key); a chord is
// written back in its usual form; an invalid one, or the overlay's, is an
// error.
Result<std::string> normalizeHotkeySetting(std::string_view text);

}  // namespace brivo
