#pragma once
// The send tables: the serializers of the entity classes, each a list of
// fields with their shape, their decoder and, for nested ones, the
// serializer of the fields below.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "demo/field_decoder.h"
#include "demo/reader.h"

namespace brivo::demo {

struct SendTables {
  // One field of a serializer.
  struct Field {
    enum class Shape : uint8_t { Value, Array, Vector, Pointer, Table };
    Shape shape = Shape::Value;
    FieldDecoder dec;    // Value, Pointer: its own; Array, Vector: the elements'
    int32_t child = -1;  // Pointer, Table: the serializer of the fields below
    // Polymorphic pointers: the serializers of the classes derived from
    // child's it may point to (dec.n - 1 of them, in derived from
    // derivedFirst); the pointer's value says which lies below it.
    uint32_t derivedFirst = 0;
  };
  struct Serializer {
    std::string name;
    uint32_t first = 0, count = 0;  // in fieldRefs
  };

  std::vector<Field> fields;        // by descriptor index
  std::vector<uint32_t> fieldRefs;  // serializers' fields, as descriptor indices
  std::vector<std::string> fieldNames;
  std::vector<Serializer> serializers;
  std::vector<QuantizedFloat> quantized;
  std::vector<int32_t> derived;  // polymorphic pointers' classes, as serializers

  // The send tables frame (its payload: a length, then the serializers).
  Status parse(std::span<const uint8_t> msg, const DemoLimits& limits);

  const Field& field(const Serializer& s, uint32_t i) const {
    return fields[fieldRefs[s.first + i]];
  }
  // The index of the field called name among s's fields; -1 when none.
  int32_t find(const Serializer& s, std::string_view name) const {
    for (uint32_t i = 0; i < s.count; ++i)
      if (fieldNames[fieldRefs[s.first + i]] == name) return int32_t(i);
    return -1;
  }
};

}  // namespace brivo::demo
