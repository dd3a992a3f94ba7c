#pragma once
// How each entity field's value is read from the bit stream, as its type,
// encoder, width and range in the send tables choose.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "demo/bitreader.h"
#include "demo/quantized_float.h"
#include "demo/type_name.h"

namespace brivo::demo {

enum class FieldKind : uint8_t {
  Bool,
  Varint,        // unsigned, up to 64 bits
  Signed,        // zigzag varint
  Fixed8,        // one raw byte
  Fixed64,       // eight raw bytes
  Float32,       // raw IEEE float
  Coord,         // integer and fraction parts, each optional
  SimTime,       // varint of ticks
  Quantized,     // quantized float, see QuantizedFloat
  String,        // bytes up to a zero
  Blob,          // a varint length, then that many bytes
  VecNoscale,    // n raw floats
  VecCoord,      // 3 coords
  VecNormal,     // packed unit vector
  VecQuantized,  // n quantized floats
  Angles,        // 3 angles of bits each
  AnglesCoord,   // 3 optional coords
  AnglesFine,    // 3 optional 20-bit angles
  PolyPointer,   // presence bit, then the index of the class pointed to
};

struct FieldDecoder {
  FieldKind kind = FieldKind::Varint;
  uint8_t n = 0;   // components (vectors), bits (angles), classes (polymorphic pointers)
  uint16_t q = 0;  // index in the quantized floats
};

// What a field descriptor carries.
struct FieldDesc {
  std::string_view type, name, encoder, serializer;
  int32_t bits = 0;
  float low = 0, high = 1;
  int32_t flags = 0;
  bool hasSerializer = false;
  uint64_t serializerVersion = 0;
  // The classes a polymorphic pointer may point to.
  std::vector<std::pair<std::string_view, uint64_t>> derived;
};

// The decoder of a field's values (the elements' for arrays and vectors);
// quantized floats it needs are added to quantized.
FieldDecoder valueDecoder(const FieldDesc& f, const TypeName& t,
                          std::vector<QuantizedFloat>& quantized);

// One value read and, for integers, returned (floats and strings are read
// past: nothing followed needs them).
inline uint64_t readValue(BitStream& b, const FieldDecoder& d,
                          const std::vector<QuantizedFloat>& quantized) {
  auto quantizedFloat = [&b](const QuantizedFloat& q) {
    if (q.roundDown && b.bit()) return;
    if (q.roundUp && b.bit()) return;
    if (q.zero && b.bit()) return;
    b.skip(q.bits);
  };
  auto coord = [&b] {
    bool whole = b.bit(), fraction = b.bit();
    if (whole || fraction) {
      b.skip(1);
      if (whole) b.skip(14);
      if (fraction) b.skip(5);
    }
  };
  switch (d.kind) {
    case FieldKind::Bool:
      return b.bit();
    case FieldKind::Varint:
      return b.varuint64();
    case FieldKind::Signed:
      return uint64_t(b.varint64());
    case FieldKind::Fixed8:
      return b.bits(8);
    case FieldKind::Fixed64: {
      uint64_t lo = b.bits(32);
      return lo | uint64_t(b.bits(32)) << 32;
    }
    case FieldKind::Float32:
      b.skip(32);
      return 0;
    case FieldKind::Coord:
      coord();
      return 0;
    case FieldKind::SimTime:
      b.varuint32();
      return 0;
    case FieldKind::Quantized:
      quantizedFloat(quantized[d.q]);
      return 0;
    case FieldKind::String:
      b.skipString();
      return 0;
    case FieldKind::Blob:
      b.skip(size_t(b.varuint32()) * 8);
      return 0;
    case FieldKind::VecNoscale:
      b.skip(32u * d.n);
      return 0;
    case FieldKind::VecCoord:
      for (int i = 0; i < 3; ++i) coord();
      return 0;
    case FieldKind::VecNormal: {
      bool x = b.bit(), y = b.bit();
      if (x) b.skip(12);
      if (y) b.skip(12);
      b.skip(1);
      return 0;
    }
    case FieldKind::VecQuantized:
      for (int i = 0; i < d.n; ++i) quantizedFloat(quantized[d.q]);
      return 0;
    case FieldKind::Angles:
      b.skip(3u * d.n);
      return 0;
    case FieldKind::AnglesCoord: {
      bool has[3] = {b.bit(), b.bit(), b.bit()};
      for (bool h : has)
        if (h) coord();
      return 0;
    }
    case FieldKind::AnglesFine: {
      bool has[3] = {b.bit(), b.bit(), b.bit()};
      for (bool h : has)
        if (h) b.skip(20);
      return 0;
    }
    case FieldKind::PolyPointer: {
      // 0 when not set, else 1 + the index among the field's n classes.
      if (!b.bit()) return 0;
      return d.n > 1 ? uint64_t(b.ubitvar()) + 1 : 1;
    }
  }
  return 0;
}

}  // namespace brivo::demo
