#pragma once
// AMF0: the value encoding of RTMP commands and data messages.
// Decoding reads from a byte span and never trusts a length or a count it
// reads; encoding appends to a buffer the caller owns.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace brivo::rtmp::amf0 {

// Type markers on the wire.
enum class Marker : std::uint8_t {
  Number = 0x00,
  Boolean = 0x01,
  String = 0x02,
  Object = 0x03,
  Null = 0x05,
  Undefined = 0x06,
  EcmaArray = 0x08,
  ObjectEnd = 0x09,
  StrictArray = 0x0A,
  Date = 0x0B,
  LongString = 0x0C,
};

struct Property;

// One AMF0 value. Strings longer than 65535 bytes are written as long
// strings; a long string read back is a String.
struct Value {
  enum class Kind : std::uint8_t {
    Number,
    Boolean,
    String,
    Object,
    Null,
    Undefined,
    EcmaArray,
    StrictArray,
    Date
  };

  Kind kind = Kind::Null;
  double number = 0;            // Number, Date (ms since 1970)
  bool boolean = false;         // Boolean
  std::int16_t timezone = 0;    // Date
  std::string str;              // String
  std::vector<Property> props;  // Object, EcmaArray (in wire order)
  std::vector<Value> items;     // StrictArray

  static Value makeNumber(double n);
  static Value makeBool(bool b);
  static Value makeString(std::string s);
  static Value makeNull();
  static Value makeUndefined();
  static Value makeObject(std::vector<Property> p);
  static Value makeEcmaArray(std::vector<Property> p);
  static Value makeStrictArray(std::vector<Value> v);
  static Value makeDate(double ms, std::int16_t tz = 0);

  bool isString() const { return kind == Kind::String; }
  bool isNumber() const { return kind == Kind::Number; }
  bool isObject() const { return kind == Kind::Object || kind == Kind::EcmaArray; }
  // The property `key` of an object or ECMA array, or nullptr.
  const Value* get(std::string_view key) const;
  // The string property `key`, or `def` when absent or not a string.
  std::string getString(std::string_view key, std::string_view def = {}) const;

  bool operator==(const Value& o) const;
};

struct Property {
  std::string key;
  Value value;
  bool operator==(const Property& o) const = default;
};

// Nesting deeper than this is refused when decoding.
inline constexpr int kMaxDepth = 32;

// Decodes one value from the front of `in`; `consumed` receives its size.
// A truncated or unknown value is an error (AMF0 inside a message is never
// split, so there is no "need more").
Result<Value> decode(std::span<const std::uint8_t> in, size_t* consumed);
// Decodes values until `in` is exhausted.
Result<std::vector<Value>> decodeAll(std::span<const std::uint8_t> in);

void encode(const Value& v, ByteVec& out);
void encodeNumber(double n, ByteVec& out);
void encodeBool(bool b, ByteVec& out);
void encodeString(std::string_view s, ByteVec& out);
void encodeNull(ByteVec& out);

}  // namespace brivo::rtmp::amf0
