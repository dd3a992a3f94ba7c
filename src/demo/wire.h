#pragma once
// Protobuf wire format, read by hand for the few messages the demo reader
// needs, and the little-endian bit stream that carries network messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "demo/bitreader.h"

namespace brivo::demo {

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A base-128 integer of at most `maxBytes` bytes at `pos`, which moves past
// it; false when the bytes end first or it runs longer.
inline bool readVarint(std::span<const uint8_t> d, size_t& pos, uint64_t& out, int maxBytes = 10) {
  out = 0;
  for (int i = 0; i < maxBytes; ++i) {
    if (pos >= d.size()) return false;
    uint8_t b = d[pos++];
    out |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Walks the fields of one protobuf message. A malformed message stops the
// walk and sets failed().
class ProtoReader {
 public:
  explicit ProtoReader(std::span<const uint8_t> data) : d_(data) {}
  explicit ProtoReader(std::string_view s)
      : d_(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  // Advances to the next field; false at the end or on an error.
  bool next() {
    if (pos_ >= d_.size() || failed_) return false;
    uint64_t key;
    if (!varint(key)) return false;
    field_ = uint32_t(key >> 3);
    type_ = int(key & 7);
    switch (type_) {
      case 0:
        return varint(value_);
      case 1:
        return fixed(8);
      case 5:
        return fixed(4);
      case 2: {
        uint64_t n;
        if (!varint(n)) return false;
        if (n > d_.size() - pos_) return fail();
        bytes_ = d_.subspan(pos_, size_t(n));
        pos_ += size_t(n);
        return true;
      }
      default:
        return fail();
    }
  }
  uint32_t field() const { return field_; }
  int wireType() const { return type_; }
  uint64_t value() const { return value_; }
  std::span<const uint8_t> bytes() const {
    return type_ == 2 ? bytes_ : std::span<const uint8_t>();
  }
  std::string_view text() const {
    auto b = bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  float asFloat() const {
    uint32_t u = uint32_t(value_);
    float f;
    static_assert(sizeof f == sizeof u);
    std::memcpy(&f, &u, sizeof f);
    return f;
  }
  bool failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool varint(uint64_t& out) { return readVarint(d_, pos_, out) || fail(); }
  bool fixed(size_t n) {
    if (d_.size() - pos_ < n) return fail();
    value_ = 0;
    for (size_t i = 0; i < n; ++i) value_ |= uint64_t(d_[pos_ + i]) << (8 * i);
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  uint32_t field_ = 0;
  int type_ = 0;
  uint64_t value_ = 0;
  std::span<const uint8_t> bytes_;
  bool failed_ = false;
};

// Reads bits least significant first. Reading past the end yields zeros and
// sets overflowed(); callers check it before trusting what they read.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : d_(data) {}

  uint32_t bits(int n) {
    uint32_t out = 0;
    for (int i = 0; i < n;) {
      if (pos_ >= d_.size() * 8) {
        overflow_ = true;
        return out;
      }
      size_t byte = pos_ >> 3;
      int off = int(pos_ & 7);
      int take = std::min(8 - off, n - i);
      uint32_t v = (uint32_t(d_[byte]) >> off) & ((1u << take) - 1);
      out |= v << i;
      i += take;
      pos_ += size_t(take);
    }
    return out;
  }
  bool bit() { return bits(1) != 0; }
  uint32_t ubitvar() { return readUBitVar(*this); }
  uint32_t varuint32() {
    uint32_t out = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      uint32_t b = bits(8);
      out |= (b & 0x7f) << shift;
      if (!(b & 0x80) || overflow_) return out;
    }
    overflow_ = true;
    return out;
  }
  // Appends n whole bytes to out (the bit position need not be aligned).
  template <typename Out>
  void bytesInto(size_t n, Out& out) {
    if (n > remainingBits() / 8) {
      overflow_ = true;
      pos_ = d_.size() * 8;
      return;
    }
    if ((pos_ & 7) == 0) {
      auto* p = d_.data() + (pos_ >> 3);
      out.insert(out.end(), p, p + n);
      pos_ += n * 8;
      return;
    }
    // Unaligned: each byte straddles two.
    const uint8_t* p = d_.data() + (pos_ >> 3);
    int off = int(pos_ & 7);
    size_t at = out.size();
    out.resize(at + n);
    for (size_t i = 0; i < n; ++i)
      out[at + i] = static_cast<typename Out::value_type>((p[i] >> off) | (p[i + 1] << (8 - off)));
    pos_ += n * 8;
  }
  void skipBytes(size_t n) {
    if (n > remainingBits() / 8) {
      overflow_ = true;
      pos_ = d_.size() * 8;
      return;
    }
    pos_ += n * 8;
  }
  size_t remainingBits() const { return d_.size() * 8 - std::min(pos_, d_.size() * 8); }
  bool overflowed() const { return overflow_; }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace brivo::demo
