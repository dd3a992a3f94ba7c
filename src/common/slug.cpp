/*
 * Folds a name to lower-case ASCII by decoding its UTF-8 one code point at a time and looking up
 * those outside ASCII in a sorted table. Both slug functions filter that folded text and differ in
 * how they treat the other characters.
 */
#include "common/slug.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace brivo {

namespace {

struct Fold {
  std::uint32_t cp;
  const char* ascii;
};

constexpr Fold kFolds[] = {
#include "common/slug_fold.inc"
};

// The binary search in foldToAscii needs ascending code points; an entry out of order stops the
// build.
static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                             [](const Fold& a, const Fold& b) { return a.cp < b.cp; }));

// Decodes one UTF-8 sequence at s[i] and advances i; nullopt-like 0xFFFFFFFF
// for an invalid one (one byte is skipped).
constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

std::uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  // Keeps the lead byte's payload bits: for C3 A9, len is 2, 0xC3 & 0x1F gives 3, and the loop
  // makes it 0xE9.
  std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Skips the lead byte alone, so the byte that broke the sequence is still read as a possible
      // start.
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms and surrogates are no characters.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

}  // namespace

std::string foldToAscii(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const std::uint32_t cp = nextCodePoint(name, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
      continue;
    }
    auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), cp,
                               [](const Fold& f, std::uint32_t c) { return f.cp < c; });
    if (it != std::end(kFolds) && it->cp == cp)
      out += it->ascii;
    else
      out += ' ';
  }
  return out;
}

std::string slugify(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : foldToAscii(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // Waits for the next letter or digit, so a run gives one dash and the ends none.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  return out;
}

std::string slugFromPath(std::string_view piece) {
  std::string out;
  // Dashes are not merged: "a--b" stays whole, where slugify gives "a-b".
  for (char c : foldToAscii(piece))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  return out;
}

}  // namespace brivo
