#pragma once
// Quantized floats of entity fields: a value of a few bits across the
// field's range, possibly preceded by flag bits for the range's ends and zero.
#include <cstdint>

namespace brivo::demo {

// Which flag bits precede the value and its width.
struct QuantizedFloat {
  uint8_t bits = 0;
  bool roundDown = false, roundUp = false, zero = false;
};

// The flag bits a quantized float carries and its width, as the game's
// encoder settles them from the field's width, flags and range.
QuantizedFloat quantizeFloat(int bitCount, uint32_t flags, float low, float high);

}  // namespace brivo::demo
