/*
 * Turns a typed key chord into modifier flags, a key name and its codes on both systems, and turns
 * it back into one fixed text. A saved setting goes through normalizeHotkeySetting(), which parses
 * the chord, rewrites it and only then compares it with the overlay's. parseHotkey() handles the
 * modifiers itself and passes other parts to findKey(), which tries single characters, F keys, Num
 * keys and then the named tables. The tables are constant, so calls share no mutable state.
 */
#include "common/hotkey.h"

#include <array>
#include <optional>

#include "common/strings.h"

namespace brivo {

namespace {

struct NamedKey {
  const char* name;  // as written back
  unsigned keysym;
  unsigned virtualKey;
  bool standsAlone;  // types nothing: may be a hot key without a modifier
};

// Named keys and their other spellings (lower case, ASCII folded).
constexpr std::array<NamedKey, 12> kNamed = {{
    {"Space", 0x0020, 0x20, false},
    {"Pause", 0xff13, 0x13, true},
    {"Insert", 0xff63, 0x2D, false},
    {"Delete", 0xffff, 0x2E, false},
    {"Home", 0xff50, 0x24, false},
    {"End", 0xff57, 0x23, false},
    {"PageUp", 0xff55, 0x21, false},
    {"PageDown", 0xff56, 0x22, false},
    {"Up", 0xff52, 0x26, false},
    {"Down", 0xff54, 0x28, false},
    {"Left", 0xff51, 0x25, false},
    {"Right", 0xff53, 0x27, false},
}};
// Each right-hand name must match a kNamed name, or the alias ends as an unknown key. No
// right-hand name is itself an alias, so findKey() makes one replacement at most.
constexpr std::array<std::pair<const char*, const char*>, 14> kAliases = {{
    {"espace", "Space"},
    {"inser", "Insert"},
    {"ins", "Insert"},
    {"suppr", "Delete"},
    {"del", "Delete"},
    {"debut", "Home"},
    {"début", "Home"},
    {"fin", "End"},
    {"pgup", "PageUp"},
    {"pgdn", "PageDown"},
    {"haut", "Up"},
    {"bas", "Down"},
    {"gauche", "Left"},
    {"droite", "Right"},
}};

struct FoundKey {
  std::string name;
  unsigned keysym;
  unsigned virtualKey;
  bool standsAlone;
};

// Expects a trimmed, non-empty part already in lower case, as parseHotkey() passes it.
std::optional<FoundKey> findKey(const std::string& lower) {
  if (lower.size() == 1) {
    char c = lower[0];
    // The two codes differ in case: "d" gives keysym 0x64 and virtual key 0x44.
    if (c >= 'a' && c <= 'z')
      return FoundKey{std::string(1, char(c - 'a' + 'A')), unsigned(c), unsigned(c - 'a' + 'A'),
                      false};
    if (c >= '0' && c <= '9') return FoundKey{std::string(1, c), unsigned(c), unsigned(c), false};
  }
  // Gives -1 unless the text is one or two digits with no leading zero and within [lo, hi]: "f01"
  // and "f25" are both refused.
  auto number = [](std::string_view digits, int lo, int hi) {
    if (digits.empty() || digits.size() > 2 || digits[0] == '0') return -1;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n >= lo && n <= hi ? n : -1;
  };
  // A word such as "fin" fails the number test and goes on to the aliases. Both code ranges are
  // consecutive, so "f5" gives 0xffc2 and 0x74.
  if (lower[0] == 'f') {
    if (int n = number(std::string_view(lower).substr(1), 1, 24); n > 0)
      return FoundKey{"F" + std::to_string(n), 0xffbeu + unsigned(n - 1), 0x70u + unsigned(n - 1),
                      true};
  }
  if (lower.size() == 4 && startsWith(lower, "num") && lower[3] >= '0' && lower[3] <= '9') {
    unsigned d = unsigned(lower[3] - '0');
    return FoundKey{"Num" + std::to_string(d), 0xffb0u + d, 0x60u + d, false};
  }
  std::string name = lower;
  for (auto [alias, canonical] : kAliases)
    if (name == alias) name = toLower(canonical);
  for (const auto& k : kNamed)
    if (name == toLower(k.name)) return FoundKey{k.name, k.keysym, k.virtualKey, k.standsAlone};
  return std::nullopt;
}

}  // namespace

Result<HotkeyChord> parseHotkey(std::string_view text) {
  const std::string shown(trimSpace(text));
  if (shown.empty()) return Error("raccourci vide");
  HotkeyChord c;
  bool standsAlone = false;
  for (const std::string& raw : splitString(shown, '+')) {
    const std::string part(trimSpace(raw));
    if (part.empty())
      return Error("raccourci invalide « " + shown + " » : écris les touches séparées par + " +
                   "(ex. Ctrl+Alt+D)");
    const std::string lower = toLower(part);
    bool* mod = nullptr;
    if (lower == "ctrl" || lower == "control" || lower == "ctl")
      mod = &c.ctrl;
    else if (lower == "alt")
      mod = &c.alt;
    else if (lower == "shift" || lower == "maj")
      mod = &c.shift;
    else if (lower == "win" || lower == "super" || lower == "meta" || lower == "cmd")
      mod = &c.win;
    // Spellings of one modifier share a flag, so "Ctrl+Control+D" is refused as a duplicate.
    if (mod) {
      if (*mod) return Error("raccourci invalide « " + shown + " » : « " + part + " » en double");
      *mod = true;
      continue;
    }
    if (!c.key.empty())
      return Error("raccourci invalide « " + shown + " » : une seule touche en plus de Ctrl, " +
                   "Alt, Maj ou Win");
    auto k = findKey(lower);
    if (!k) return Error("raccourci invalide « " + shown + " » : touche « " + part + " » inconnue");
    c.key = k->name;
    c.keysym = k->keysym;
    c.virtualKey = k->virtualKey;
    standsAlone = k->standsAlone;
  }
  if (c.key.empty())
    return Error("raccourci invalide « " + shown + " » : il manque la touche (ex. Ctrl+Alt+D)");
  // Tested after the loop because modifiers may follow the key: "D+Ctrl" is accepted. Shift does
  // not count, so "Shift+D" is refused while "Shift+F9" passes on standsAlone.
  if (!standsAlone && !c.ctrl && !c.alt && !c.win)
    return Error("raccourci invalide « " + shown +
                 " » : ajoute Ctrl, Alt ou Win, sinon la touche serait prise à tous les " +
                 "programmes");
  return c;
}

// The modifier order is fixed here, whatever order was typed, so equal chords give equal texts.
std::string hotkeyText(const HotkeyChord& c) {
  std::string out;
  for (auto [on, name] : {std::pair{c.ctrl, "Ctrl"}, std::pair{c.alt, "Alt"},
                          std::pair{c.shift, "Shift"}, std::pair{c.win, "Win"}})
    if (on) out += std::string(name) + "+";
  return out + c.key;
}

Result<std::string> normalizeHotkeySetting(std::string_view text) {
  if (trimSpace(text).empty()) return std::string();
  auto c = parseHotkey(text);
  if (!c) return c.error();
  // The comparison needs the rewritten text: "alt + control + f" becomes "Ctrl+Alt+F" and is
  // refused too.
  std::string t = hotkeyText(*c);
  if (t == kOverlayHotkeyText)
    return Error(std::string("raccourci invalide « ") + kOverlayHotkeyText +
                 " » : il sert déjà à l'overlay HUD in-game");
  return t;
}

}  // namespace brivo
