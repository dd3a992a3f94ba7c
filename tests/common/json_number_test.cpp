/*
 * Checks the conversion of JSON numbers to C++ integers. Both functions drop the fraction and give
 * nothing for a value that is not a number; out of range, jsonInteger gives nothing while
 * jsonIntegerClamped gives the nearest bound. The tables run mostly on parsed text, because the
 * parser chooses between signed, unsigned and floating storage and each takes its own path.
 */
#include "common/json_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace brivo {
namespace {

using nlohmann::json;
// nullopt converts to an optional of any type, so one name serves all the columns.
constexpr auto kNone = std::nullopt;

// Every value as the parser gives it: from the text another program wrote.
json parsed(const char* text) { return json::parse(text); }

TEST(JsonInteger, TakesWhatFitsAndRefusesTheRest) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    const char* text;
    std::optional<int> asInt;
    std::optional<std::int64_t> asInt64;
    std::optional<unsigned> asUnsigned;
  };
  // The fraction goes before the range is checked: -2147483648.9 becomes -2147483648 and fits an
  // int, but -2147483649 does not. The largest int64 has no exact double and rounds up to 2^63, so
  // comparing a double with it by "not greater" would let 2^63 through. The lowest, -2^63, is
  // exact and has to be accepted.
  const Case cases[] = {
      {"0", 0, 0, 0u},
      {"42", 42, 42, 42u},
      {"-7", -7, -7, kNone},
      {"2.9", 2, 2, 2u},
      {"-2.9", -2, -2, kNone},
      {"-0.5", 0, 0, 0u},  // truncated to zero, which every type holds
      {"2147483647", kMax, kMax, 2147483647u},
      {"2147483648", kNone, 2147483648LL, 2147483648u},
      {"-2147483648", kMin, kMin, kNone},
      {"-2147483649", kNone, -2147483649LL, kNone},
      {"4294967296", kNone, 4294967296LL, kNone},  // 2^32 would wrap to 0
      {"2147483647.9", kMax, kMax, 2147483647u},
      {"2147483648.0", kNone, 2147483648LL, 2147483648u},
      {"-2147483648.9", kMin, kMin, kNone},
      {"9223372036854775807", kNone, std::numeric_limits<std::int64_t>::max(), kNone},
      {"9223372036854775808", kNone, kNone, kNone},  // 2^63, beyond int64
      {"18446744073709551615", kNone, kNone, kNone},
      {"9.223372036854775807e18", kNone, kNone, kNone},  // the double 2^63
      {"-9.223372036854775808e18", kNone, std::numeric_limits<std::int64_t>::min(), kNone},
      {"1e308", kNone, kNone, kNone},
      {"-1e308", kNone, kNone, kNone},
      {"1e-300", 0, 0, 0u},
      {"\"12\"", kNone, kNone, kNone},
      {"true", kNone, kNone, kNone},
      {"null", kNone, kNone, kNone},
      {"[1]", kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json v = parsed(c.text);
    EXPECT_EQ(jsonInteger<int>(v), c.asInt);
    EXPECT_EQ(jsonInteger<std::int64_t>(v), c.asInt64);
    EXPECT_EQ(jsonInteger<unsigned>(v), c.asUnsigned);
    // ordered_json reads the same.
    EXPECT_EQ(jsonInteger<int>(nlohmann::ordered_json::parse(c.text)), c.asInt);
  }
}

TEST(JsonInteger, ClampedSaturatesEveryNumber) {
  struct Case {
    const char* text;
    std::optional<int> want;  // within [-800, 800]
  };
  // 18446744073709551615 is stored unsigned; cast to a signed type before the comparison it would
  // become -1, inside the bounds, instead of 800. Text and booleans give nothing, not a bound.
  const Case cases[] = {
      {"5", 5},
      {"-5.7", -5},
      {"900", 800},
      {"-900", -800},
      {"1e308", 800},
      {"-1e308", -800},
      {"18446744073709551615", 800},
      {"-9223372036854775808", -800},
      {"\"5\"", kNone},
      {"false", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonIntegerClamped<int>(parsed(c.text), -800, 800), c.want);
  }
  // A NaN cannot come from JSON text, only from code: no number at all.
  EXPECT_EQ(jsonIntegerClamped<int>(json(std::numeric_limits<double>::quiet_NaN()), 0, 1), kNone);
  // Infinity is refused like any number out of range; converting it to an int would be undefined.
  EXPECT_EQ(jsonInteger<int>(json(std::numeric_limits<double>::infinity())), kNone);
}

}  // namespace
}  // namespace brivo
