// The slug's fold table against ICU's "NFKC; Any-Latin; Latin-ASCII"
// transliteration, which tools/gen_slug_fold.py took it from.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

#include <memory>
#include <string>

#include "common/slug.h"

namespace brivo {
namespace {

std::string utf8(UChar32 cp) {
  char buf[8];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, int32_t(sizeof buf), cp, error);
  (void)error;
  return std::string(buf, size_t(n));
}

class IcuFold {
 public:
  IcuFold() {
    UErrorCode st = U_ZERO_ERROR;
    const std::u16string id = u"NFKC; Any-Latin; Latin-ASCII";
    t_.reset(utrans_openU(id.data(), int32_t(id.size()), UTRANS_FORWARD, nullptr, 0, nullptr, &st));
    if (U_FAILURE(st)) t_.reset();
  }
  bool ok() const { return t_ != nullptr; }
  // What a slug reads of one code point: ICU's fold, lower-cased, when it is
  // ASCII holding a letter or digit; nothing for marks and invisible
  // characters; a space (a separator) otherwise.
  // The marks ©, ®, ℗, ℠, ℡ and ™ are separators: "Liquid™" is "liquid".
  std::string fold(UChar32 cp) const {
    for (UChar32 mark : {0xA9, 0xAE, 0x2117, 0x2120, 0x2121, 0x2122})
      if (cp == mark) return " ";
    const int8_t type = u_charType(cp);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return "";
    UChar buf[64];
    int32_t len = 0;
    UBool err = false;
    U16_APPEND(buf, len, 64, cp, err);
    (void)err;
    int32_t limit = len;
    UErrorCode st = U_ZERO_ERROR;
    utrans_transUChars(t_.get(), buf, &len, 64, 0, &limit, &st);
    if (U_FAILURE(st)) return "?";
    std::string out;
    bool alnum = false;
    for (int32_t i = 0; i < len; ++i) {
      if (buf[i] > 0x7F) return " ";
      char c = char(buf[i]);
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      alnum = alnum || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      out += c;
    }
    return alnum ? out : " ";
  }

 private:
  struct Close {
    void operator()(UTransliterator* t) const { utrans_close(t); }
  };
  std::unique_ptr<UTransliterator, Close> t_;
};

TEST(SlugFold, EveryFoldedCharacterFoldsAsIcuSays) {
  IcuFold icu;
  ASSERT_TRUE(icu.ok());
  size_t folded = 0;
  for (UChar32 cp = 0x80; cp <= 0x1FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string mine = foldToAscii(utf8(cp));
    if (mine == " ") continue;  // a separator: not in the table
    ++folded;
    EXPECT_EQ(mine, icu.fold(cp)) << std::hex << "U+" << cp;
  }
  EXPECT_GT(folded, 2000u);
}

// In the Latin blocks every character, letter or not, reads as ICU reads
// it: no accented letter is lost as a separator, as "É" once was.
TEST(SlugFold, LatinBlocksFoldExactlyAsIcu) {
  IcuFold icu;
  ASSERT_TRUE(icu.ok());
  size_t letters = 0;
  for (auto [from, to] : {std::pair<UChar32, UChar32>{0xA0, 0x24F}, {0x1E00, 0x1EFF}})
    for (UChar32 cp = from; cp <= to; ++cp) {
      const std::string mine = foldToAscii(utf8(cp));
      EXPECT_EQ(mine, icu.fold(cp)) << std::hex << "U+" << cp;
      if (u_isalpha(cp) && mine != " ") ++letters;
    }
  EXPECT_GT(letters, 600u);
}

}  // namespace
}  // namespace brivo
