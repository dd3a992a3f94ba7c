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

TEST(Strings, Trim) { EXPECT_EQ(trimSpace("  \t12.5 \r\n"), "12.5"); }

TEST(Strings, Base64RoundTripAndRejectsGarbage) {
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
