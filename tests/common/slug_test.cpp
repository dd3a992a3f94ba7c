// Slugs of names: accents and decorated letters fold the same way for an
// upload and a lookup, and ASCII names keep the slug they always had.
#include "common/slug.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace brivo {
namespace {

TEST(Slug, NamesAsStreamersTypeThem) {
  struct Case {
    std::string in, slug;
  } cases[] = {
      {"Team Vitality", "team-vitality"},
      {"  --G2 Esports!! ", "g2-esports"},
      {"NaVi", "navi"},
      {"***", ""},
      {"", ""},
      {"Équipe Élan", "equipe-elan"},
      {"Ünïcode", "unicode"},
      {"Héroic", "heroic"},
      {"Straße", "strasse"},
      {"Œuvre Æther", "oeuvre-aether"},
      {"Øystein Łukasz Đorđe", "oystein-lukasz-dorde"},
      {"Equipe\xcc\x81", "equipe"},  // a decomposed accent (macOS file names)
      {"e\xcc\x81lan", "elan"},
      {"☆ Lu", "lu"},
      {"★彡 Lu 彡★", "lu"},
      {"<b>x</b>", "b-x-b"},
      {"<img src=x onerror=alert(1)>", "img-src-x-onerror-alert-1"},
      {"ｆｕｌｌ ｗｉｄｔｈ", "full-width"},
      {"𝐁𝐨𝐥𝐝 𝓢𝓬𝓻𝓲𝓹𝓽", "bold-script"},
      {"Ⓐⓑ ①②", "ab-12"},
      {"ﬁnal", "final"},
      {"Навi", "navi"},
      {"Liquid™", "liquid"},
      {"小明", ""},
      {"a\xff\xfe"
       "b",
       "a-b"},  // invalid UTF-8 separates
      {"a\xc0\xaf"
       "b",
       "a-b"},                                 // an overlong "/" is no letter either
      {"zero\xe2\x80\x8dwidth", "zerowidth"},  // a joiner folds to nothing
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.slug) << c.in;
}

// Today's slug of an ASCII name, as every stored file was named.
std::string asciiSlug(std::string_view name) {
  std::string out;
  bool dash = false;
  for (unsigned char c : name) {
    char l = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += l;
    } else {
      dash = true;
    }
  }
  return out;
}

TEST(Slug, AsciiNamesKeepTheirSlug) {
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = char(rng() % 128);
    ASSERT_EQ(slugify(s), asciiSlug(s)) << s;
  }
}

TEST(Slug, PictureRoutesFoldTheirPathTheSameWay) {
  struct Case {
    std::string piece, slug;
  } cases[] = {
      {"equipe-elan", "equipe-elan"},
      {"Équipe-Élan", "equipe-elan"},
      {"My Team!", "myteam"},
      {"UNICODE", "unicode"},
      {"../../etc", "etc"},
      {"", ""},
      {"☆", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slugFromPath(c.piece), c.slug) << c.piece;
  // What the pages are sent is what the route finds.
  for (const char* name : {"Équipe Élan", "Ünïcode", "☆ Lu", "<b>x</b>", "ｆｕｌｌ"})
    EXPECT_EQ(slugFromPath(slugify(name)), slugify(name)) << name;
}

}  // namespace
}  // namespace brivo
