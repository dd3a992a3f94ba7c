/*
 * Works out how many bits a quantized float takes and which of its special-case flags still apply.
 * It first settles conflicting flags, then adjusts the range and bit count, and last drops each
 * flag whose value already survives quantizing. The adjusted bounds serve these tests and are not
 * returned.
 */
#include "demo/quantized_float.h"

#include <cmath>
#include <initializer_list>

namespace brivo::demo {

namespace {

constexpr uint32_t kRoundDown = 1, kRoundUp = 2, kEncodeZero = 4, kEncodeIntegers = 8;

}  // namespace

QuantizedFloat quantizeFloat(int bitCount, uint32_t flags, float low, float high) {
  QuantizedFloat q;
  if (flags) {
    if ((low == 0 && (flags & kRoundDown)) || (high == 0 && (flags & kRoundUp)))
      flags &= ~kEncodeZero;
    if (low == 0 && (flags & kEncodeZero)) {
      flags |= kRoundDown;
      flags &= ~kEncodeZero;
    }
    if (high == 0 && (flags & kEncodeZero)) {
      flags |= kRoundUp;
      flags &= ~kEncodeZero;
    }
    if (low > 0 || high < 0) flags &= ~kEncodeZero;
    if (flags & kEncodeIntegers) flags &= ~(kRoundUp | kRoundDown | kEncodeZero);
  }
  uint32_t steps = 1u << bitCount;
  // Takes one step off the range: 0 to 1024 in 10 bits becomes 0 to 1023, so that steps are whole.
  if (flags & kRoundDown) {
    high -= (high - low) / float(steps);
  } else if (flags & kRoundUp) {
    low += (high - low) / float(steps);
  }
  if (flags & kEncodeIntegers) {
    float delta = high - low;
    if (!(delta >= 1)) delta = 1;  // also when not a number
    if (delta > float(1 << 30)) delta = float(1 << 30);
    // The range grows to a power of two and the bits until they exceed it: a delta of 100 gives
    // range 128, and 7 bits become 8.
    int log2 = int(std::ceil(std::log2(delta)));
    uint32_t range = 1u << log2;
    int bc = bitCount;
    while (bc < 31 && (1u << bc) <= range) ++bc;
    if (bc > bitCount) {
      bitCount = bc;
      steps = 1u << bitCount;
    }
    float offset = float(range) / float(steps);
    high = low + (float(range) - offset);
  }
  // Multipliers, to learn whether low, high and zero quantize exactly.
  uint32_t top = (1u << bitCount) - 1;
  float range = high - low;
  float mul = std::fabs(range) <= 0 ? float(top) : float(top) / range;
  // Float rounding can push the product past the largest code; slightly smaller factors are tried
  // until it fits.
  if (mul * range > float(top)) {
    for (float m : {0.9999f, 0.99f, 0.9f, 0.8f, 0.7f}) {
      mul = float(top) / range * m;
      if (!(mul * range > float(top))) break;
    }
  }
  float decMul = 1.0f / float(steps - 1);
  // Encodes and decodes v, to compare the result with the original.
  auto snap = [&](float v) {
    if (v < low) return low;
    if (v > high) return high;
    double x = double(v - low) * double(mul);
    uint32_t i = x >= 0 && x < 4294967295.0 ? uint32_t(x) : 0;  // a hostile range is no crash
    return low + (high - low) * (float(i) * decMul);
  };
  if ((flags & kRoundDown) && snap(low) == low) flags &= ~kRoundDown;
  if ((flags & kRoundUp) && snap(high) == high) flags &= ~kRoundUp;
  if ((flags & kEncodeZero) && snap(0) == 0) flags &= ~kEncodeZero;
  q.bits = uint8_t(bitCount);
  q.roundDown = flags & kRoundDown;
  q.roundUp = flags & kRoundUp;
  q.zero = flags & kEncodeZero;
  return q;
}

}  // namespace brivo::demo
