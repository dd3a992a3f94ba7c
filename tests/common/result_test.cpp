/*
 * Checks success states and exact error wording, whitespace trimming, and Base64 in both
 * directions, with inputs built inside each test.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include "common/strings.h"

namespace brivo {

TEST(Result, CarriesValueOrWrappedFrenchError) {
  Result<int> ok = 42;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  Result<int> bad = Error("connexion refusée").wrap("dial");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dial : connexion refusée");
  Status s = errorf("ffmpeg a échoué : {}", "exit 1");
  EXPECT_EQ(s.error().message(), "ffmpeg a échoué : exit 1");
}

TEST(Strings, Trim) {
  struct Case {
    std::string_view in, chars, out;
  };
  // kAsciiSpace covers vertical tab and form feed as well. Another set strips just its own
  // characters, so " " alone takes both outer spaces from " \tint32 " and keeps the tab.
  for (auto c : {Case{"  \t12.5 \r\n", kAsciiSpace, "12.5"}, Case{"\v\fa b\f", kAsciiSpace, "a b"},
                 Case{" \t \n", kAsciiSpace, ""}, Case{"", kAsciiSpace, ""},
                 Case{"x", kAsciiSpace, "x"}, Case{" \tgzip\t ", " \t", "gzip"},
                 Case{" \tint32 ", " ", "\tint32"}, Case{"\r\n v \r\n", " \t", "\r\n v \r\n"}}) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trimSpace(c.in, c.chars), c.out);
  }
  EXPECT_EQ(trimSpace(" Équipe Élan\n"), "Équipe Élan");
}

TEST(Strings, Base64RoundTripAndRejectsGarbage) {
  // Lengths 0 to 3 cover each padding case. The explicit 5 keeps the string that starts with a NUL
  // byte from being read as empty.
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\0\xff\x10zz", 5)}) {
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(s), back));
    EXPECT_EQ(back, s);
  }
  std::string out;
  EXPECT_FALSE(base64Decode("abc", out));
  EXPECT_FALSE(base64Decode("ab!=", out));
}

}  // namespace brivo
