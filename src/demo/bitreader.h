#pragma once
// A fast bit reader for entity data: least significant bit first, up to 32
// bits a read from one unaligned 64-bit load. Reading past the end yields
// zeros and sets overflowed(); callers check it before trusting the values.
#include <cstdint>
#include <cstring>
#include <span>

namespace brivo::demo {

// The game's variable-width integer of bits: six bits, of which the top two
// say how many more follow (none, 4, 8 or 28), above the low four.
template <class Bits>
uint32_t readUBitVar(Bits& b) {
  uint32_t v = b.bits(6);
  switch (v & 0x30) {
    case 16:
      return (v & 15) | (b.bits(4) << 4);
    case 32:
      return (v & 15) | (b.bits(8) << 4);
    case 48:
      return (v & 15) | (b.bits(28) << 4);
    default:
      return v;
  }
}

class BitStream {
 public:
  explicit BitStream(std::span<const uint8_t> d)
      : d_(d.data()), size_(d.size()), end_(d.size() * 8) {}

  // n in [0, 32].
  uint32_t bits(int n) {
    if (n == 0) return 0;
    if (pos_ + size_t(n) > end_) {
      overflow_ = true;
      pos_ = end_;
      return 0;
    }
    size_t byte = pos_ >> 3;
    uint64_t w;
    if (byte + 8 <= size_) {
      std::memcpy(&w, d_ + byte, 8);
    } else {
      w = 0;
      for (size_t i = 0; byte + i < size_; ++i) w |= uint64_t(d_[byte + i]) << (8 * i);
    }
    uint32_t v = uint32_t((w >> (pos_ & 7)) & ((uint64_t(1) << n) - 1));
    pos_ += size_t(n);
    return v;
  }
  // The next n bits (n in [0, 32]) without reading them; zeros past the end.
  uint32_t peek(int n) const {
    size_t byte = pos_ >> 3;
    uint64_t w = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&w, d_ + byte, 8);
    } else {
      for (size_t i = 0; byte + i < size_; ++i) w |= uint64_t(d_[byte + i]) << (8 * i);
    }
    return uint32_t((w >> (pos_ & 7)) & ((uint64_t(1) << n) - 1));
  }
  bool bit() {
    if (pos_ >= end_) {
      overflow_ = true;
      return false;
    }
    bool v = (d_[pos_ >> 3] >> (pos_ & 7)) & 1;
    ++pos_;
    return v;
  }
  void skip(size_t n) {
    if (n > end_ - pos_) {
      overflow_ = true;
      pos_ = end_;
      return;
    }
    pos_ += n;
  }
  uint32_t ubitvar() { return readUBitVar(*this); }
  // The variable-width count of field path operations.
  uint32_t ubitvarPath() {
    if (bit()) return bits(2);
    if (bit()) return bits(4);
    if (bit()) return bits(10);
    if (bit()) return bits(17);
    return bits(31);
  }
  uint64_t varuint64() {
    uint64_t out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      uint32_t b = bits(8);
      if (shift < 64) out |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80) || overflow_) return out;
    }
    overflow_ = true;
    return out;
  }
  uint32_t varuint32() { return uint32_t(varuint64()); }
  int32_t varint32() {
    uint32_t u = varuint32();
    return int32_t(u >> 1) ^ -int32_t(u & 1);
  }
  int64_t varint64() {
    uint64_t u = varuint64();
    return int64_t(u >> 1) ^ -int64_t(u & 1);
  }
  void skipString() {
    while (!overflow_ && bits(8) != 0) {
    }
  }

  size_t remainingBits() const { return end_ - pos_; }
  bool overflowed() const { return overflow_; }

 private:
  const uint8_t* d_;
  size_t size_;
  size_t end_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace brivo::demo
