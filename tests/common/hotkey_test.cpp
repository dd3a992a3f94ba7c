/*
 * Checks the reading of keyboard shortcuts typed as text. parseHotkey turns the text into a chord
 * with the key codes of two systems, or into an error that tells the user why; hotkeyText writes
 * the chord back in one fixed spelling. normalizeHotkeySetting is the step for a saved setting: it
 * also accepts an empty text and refuses a chord already in use.
 */
#include "common/hotkey.h"

#include <gtest/gtest.h>

namespace brivo {
namespace {

// One typed text with its expected results. The two codes differ even for a plain letter: D is
// 0x64, the lowercase letter, as keysym and 0x44, the capital, as virtualKey.
struct Accepted {
  const char* typed;
  const char* written;  // hotkeyText of the chord
  unsigned keysym;
  unsigned virtualKey;
};

TEST(HotkeyChord, AcceptedChordsWithTheirCodes) {
  // Numbered keys count up from the first of their row: F1 is 0xffbe and 0x70, so F9 adds 8 and
  // gives 0xffc6 and 0x78, and F24 adds 23 and gives 0xffd5 and 0x87. French and English key names
  // lead to the same chord, and the written form is the English one.
  const Accepted cases[] = {
      {"Ctrl+Alt+D", "Ctrl+Alt+D", 0x64, 0x44},
      {" ctrl + alt + d ", "Ctrl+Alt+D", 0x64, 0x44},
      {"Alt+Ctrl+d", "Ctrl+Alt+D", 0x64, 0x44},  // modifiers in any order
      {"CONTROL+MAJ+Z", "Ctrl+Shift+Z", 0x7a, 0x5A},
      {"Win+Shift+0", "Shift+Win+0", 0x30, 0x30},
      {"Super+9", "Win+9", 0x39, 0x39},
      {"F9", "F9", 0xffc6, 0x78},  // types nothing: may stand alone
      {"Shift+F24", "Shift+F24", 0xffd5, 0x87},
      {"f1", "F1", 0xffbe, 0x70},
      {"Pause", "Pause", 0xff13, 0x13},
      {"Ctrl+Espace", "Ctrl+Space", 0x20, 0x20},
      {"Alt+Suppr", "Alt+Delete", 0xffff, 0x2E},
      {"Ctrl+Inser", "Ctrl+Insert", 0xff63, 0x2D},
      {"Ctrl+Début", "Ctrl+Home", 0xff50, 0x24},
      {"Ctrl+Fin", "Ctrl+End", 0xff57, 0x23},
      {"Ctrl+PageUp", "Ctrl+PageUp", 0xff55, 0x21},
      {"Ctrl+pgdn", "Ctrl+PageDown", 0xff56, 0x22},
      {"Ctrl+Alt+Gauche", "Ctrl+Alt+Left", 0xff51, 0x25},
      {"Ctrl+Alt+Droite", "Ctrl+Alt+Right", 0xff53, 0x27},
      {"Ctrl+Alt+Haut", "Ctrl+Alt+Up", 0xff52, 0x26},
      {"Ctrl+Alt+Bas", "Ctrl+Alt+Down", 0xff54, 0x28},
      {"Ctrl+Num0", "Ctrl+Num0", 0xffb0, 0x60},
      {"Ctrl+num7", "Ctrl+Num7", 0xffb7, 0x67},
  };
  for (const auto& c : cases) {
    auto chord = parseHotkey(c.typed);
    ASSERT_TRUE(chord) << c.typed << " : " << chord.error().message();
    EXPECT_EQ(hotkeyText(*chord), c.written) << c.typed;
    EXPECT_EQ(chord->keysym, c.keysym) << c.typed;
    EXPECT_EQ(chord->virtualKey, c.virtualKey) << c.typed;
    // What is written back reads as the same chord.
    auto again = parseHotkey(hotkeyText(*chord));
    ASSERT_TRUE(again) << c.written;
    EXPECT_EQ(*again, *chord) << c.written;
  }
}

TEST(HotkeyChord, RefusedChordsSayWhy) {
  // Shift alone is not enough for a key that types something, though Shift+F24 is accepted above.
  // F09 is refused although its digits read as 9, so each function key has one spelling.
  const std::pair<const char*, const char*> cases[] = {
      {"", "raccourci vide"},
      {"   ", "raccourci vide"},
      {"D",
       "raccourci invalide « D » : ajoute Ctrl, Alt ou Win, sinon la touche serait prise à "
       "tous les programmes"},
      {"Shift+D", "ajoute Ctrl, Alt ou Win"},
      {"Maj+Espace", "ajoute Ctrl, Alt ou Win"},
      {"Ctrl+Alt", "raccourci invalide « Ctrl+Alt » : il manque la touche (ex. Ctrl+Alt+D)"},
      {"Ctrl+Alt+D+E", "une seule touche en plus de Ctrl, Alt, Maj ou Win"},
      {"Ctrl++D", "écris les touches séparées par +"},
      {"Ctrl+Alt+", "écris les touches séparées par +"},
      {"Ctrl+Ctrl+D", "« Ctrl » en double"},
      {"Ctrl+Alt+Entrée", "touche « Entrée » inconnue"},
      {"Ctrl+F25", "touche « F25 » inconnue"},
      {"Ctrl+F0", "touche « F0 » inconnue"},
      {"Ctrl+F09", "touche « F09 » inconnue"},
      {"Ctrl+Num10", "touche « Num10 » inconnue"},
      {"Ctrl+é", "touche « é » inconnue"},
      {"Hyper+D", "touche « Hyper » inconnue"},
  };
  for (auto [typed, why] : cases) {
    auto chord = parseHotkey(typed);
    ASSERT_FALSE(chord) << typed;
    // Most entries hold only a part of the message, hence the search instead of an equality.
    EXPECT_NE(chord.error().message().find(why), std::string::npos)
        << typed << " : " << chord.error().message();
  }
}

TEST(HotkeyChord, SettingIsSavedWrittenBackOrRefused) {
  EXPECT_EQ(normalizeHotkeySetting("").value(), "");
  // Empty or blank means no shortcut and succeeds here, while parseHotkey refuses the same text.
  EXPECT_EQ(normalizeHotkeySetting("  ").value(), "");
  EXPECT_EQ(normalizeHotkeySetting("alt+ctrl+d").value(), "Ctrl+Alt+D");
  EXPECT_FALSE(normalizeHotkeySetting("D"));
  // The overlay's own chord, however it is written.
  auto overlay = normalizeHotkeySetting("alt+ctrl+f");
  // The typed order differs from the order in the message, so the comparison has to be made on the
  // chord or its written form, not on the raw text.
  ASSERT_FALSE(overlay);
  EXPECT_EQ(overlay.error().message(),
            "raccourci invalide « Ctrl+Alt+F » : il sert déjà à l'overlay HUD in-game");
}

}  // namespace
}  // namespace brivo
