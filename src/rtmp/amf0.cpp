/*
 * Translates between AMF0 bytes and a tree of Value objects. Decoding goes through one
 * bounds-checked Reader: decode starts at depth 0, decodeValue switches on the marker byte, and
 * decodeProps reads the pairs of objects and ECMA arrays, calling back into decodeValue for each
 * value. Encoding mirrors this, with encode and putProps calling each other and appending to the
 * caller's buffer. A failed read ends the whole decode with an error and no partial value.
 */
#include "rtmp/amf0.h"

#include <bit>
#include <cstring>

namespace brivo::rtmp::amf0 {

// Like the other factories, starts from a default Value and fills only the field its kind uses.
Value Value::makeNumber(double n) {
  Value v;
  v.kind = Kind::Number;
  v.number = n;
  return v;
}
Value Value::makeBool(bool b) {
  Value v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
Value Value::makeString(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.str = std::move(s);
  return v;
}
// A default Value already has kind Null.
Value Value::makeNull() { return Value{}; }
Value Value::makeUndefined() {
  Value v;
  v.kind = Kind::Undefined;
  return v;
}
Value Value::makeObject(std::vector<Property> p) {
  Value v;
  v.kind = Kind::Object;
  v.props = std::move(p);
  return v;
}
Value Value::makeEcmaArray(std::vector<Property> p) {
  Value v;
  v.kind = Kind::EcmaArray;
  v.props = std::move(p);
  return v;
}
Value Value::makeStrictArray(std::vector<Value> items) {
  Value v;
  v.kind = Kind::StrictArray;
  v.items = std::move(items);
  return v;
}
Value Value::makeDate(double ms, std::int16_t tz) {
  Value v;
  v.kind = Kind::Date;
  v.number = ms;
  v.timezone = tz;
  return v;
}

// Linear search in wire order, so the first of two equal keys wins. The pointer leads into props
// and is valid only while this Value and its props stay unchanged.
const Value* Value::get(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const auto& p : props)
    if (p.key == key) return &p.value;
  return nullptr;
}

std::string Value::getString(std::string_view key, std::string_view def) const {
  const Value* v = get(key);
  if (v && v->isString()) return v->str;
  return std::string(def);
}

namespace {
// NaN travels as a number like any other: two NaNs are the same value.
bool sameNumber(double a, double b) { return a == b || (a != a && b != b); }
}  // namespace

// Only the fields that belong to the kind are compared. Properties must match in order too, and an
// Object never equals an EcmaArray, although isObject() accepts both.
bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Number:
      return sameNumber(number, o.number);
    case Kind::Boolean:
      return boolean == o.boolean;
    case Kind::String:
      return str == o.str;
    case Kind::Object:
    case Kind::EcmaArray:
      return props == o.props;
    case Kind::StrictArray:
      return items == o.items;
    case Kind::Date:
      return sameNumber(number, o.number) && timezone == o.timezone;
    case Kind::Null:
    case Kind::Undefined:
      return true;
  }
  return false;
}

namespace {

// A big-endian cursor over the input. Each read checks left() first; on failure it returns false
// and leaves both the position and the output untouched. pos_ therefore never passes the end, and
// left() cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  size_t pos() const { return pos_; }
  size_t left() const { return in_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<std::uint32_t>(in_[pos_]) << 24 |
        static_cast<std::uint32_t>(in_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(in_[pos_ + 2]) << 8 | in_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // Gathers the eight bytes into an integer, first byte highest, then reinterprets its bits: 3F F0
  // and six zero bytes give 1.0. This does not depend on the host's byte order.
  bool f64(double& d) {
    if (left() < 8) return false;
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = u << 8 | in_[pos_ + i];
    pos_ += 8;
    d = std::bit_cast<double>(u);
    return true;
  }
  // A length of 0 succeeds with an empty string, which decodeProps relies on to see the end of an
  // object.
  bool bytes(size_t n, std::string& s) {
    if (left() < n) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> in_;
  size_t pos_ = 0;
};

const Error kTruncated("valeur AMF0 tronquée");

Result<Value> decodeValue(Reader& r, int depth);

// Reads "key, value" pairs up to the empty key followed by the end marker.
Status decodeProps(Reader& r, int depth, std::vector<Property>& out) {
  for (;;) {
    std::uint16_t klen = 0;
    if (!r.u16(klen)) return kTruncated;
    std::string key;
    if (!r.bytes(klen, key)) return kTruncated;
    // The end is the three bytes 00 00 09. An empty key followed by any other marker is an error,
    // not a property with an empty name.
    if (klen == 0) {
      std::uint8_t m = 0;
      if (!r.u8(m)) return kTruncated;
      if (m == static_cast<std::uint8_t>(Marker::ObjectEnd)) return okStatus();
      return errorf("AMF0 : fin d'objet attendue, marqueur 0x{:02x}", m);
    }
    // One level deeper than the container, so the depth limit also covers objects nested through
    // properties.
    auto v = decodeValue(r, depth + 1);
    if (!v) return v.error();
    // Duplicate keys are all kept, in wire order.
    out.push_back(Property{std::move(key), std::move(v.value())});
  }
}

Result<Value> decodeValue(Reader& r, int depth) {
  // The top value has depth 0, so values down to depth 32 pass and one at depth 33 is refused.
  // This bounds the recursion whatever the input holds.
  if (depth > kMaxDepth) return Error("AMF0 : imbrication trop profonde");
  std::uint8_t m = 0;
  if (!r.u8(m)) return kTruncated;
  Value v;
  // Marker has a fixed underlying type, so any byte can be cast to it; a byte with no case falls
  // through to the error after the switch.
  switch (static_cast<Marker>(m)) {
    case Marker::Number:
      v.kind = Value::Kind::Number;
      if (!r.f64(v.number)) return kTruncated;
      return v;
    case Marker::Boolean: {
      std::uint8_t b = 0;
      if (!r.u8(b)) return kTruncated;
      return Value::makeBool(b != 0);
    }
    case Marker::String: {
      std::uint16_t n = 0;
      if (!r.u16(n)) return kTruncated;
      v.kind = Value::Kind::String;
      if (!r.bytes(n, v.str)) return kTruncated;
      return v;
    }
    case Marker::LongString: {
      std::uint32_t n = 0;
      if (!r.u32(n)) return kTruncated;
      v.kind = Value::Kind::String;
      if (!r.bytes(n, v.str)) return kTruncated;  // length checked before any allocation
      return v;
    }
    case Marker::Object: {
      v.kind = Value::Kind::Object;
      if (auto s = decodeProps(r, depth, v.props); !s) return s.error();
      return v;
    }
    case Marker::EcmaArray: {
      std::uint32_t count = 0;  // a hint only; the end marker ends the array
      if (!r.u32(count)) return kTruncated;
      v.kind = Value::Kind::EcmaArray;
      if (auto s = decodeProps(r, depth, v.props); !s) return s.error();
      return v;
    }
    case Marker::StrictArray: {
      std::uint32_t count = 0;
      // With a count of 5 and 3 bytes left, the array is refused before any item is decoded.
      if (!r.u32(count)) return kTruncated;
      // Every item takes at least one byte: a count beyond what is left is a lie.
      if (count > r.left()) return kTruncated;
      v.kind = Value::Kind::StrictArray;
      for (std::uint32_t i = 0; i < count; ++i) {
        auto item = decodeValue(r, depth + 1);
        if (!item) return item.error();
        v.items.push_back(std::move(item.value()));
      }
      return v;
    }
    case Marker::Date: {
      v.kind = Value::Kind::Date;
      std::uint16_t tz = 0;
      if (!r.f64(v.number) || !r.u16(tz)) return kTruncated;
      // The wire carries 16 raw bits, read here as signed: FF C4 becomes -60.
      v.timezone = static_cast<std::int16_t>(tz);
      return v;
    }
    case Marker::Null:
      return Value::makeNull();
    case Marker::Undefined:
      return Value::makeUndefined();
    // decodeProps consumes the marker that closes an object, so one seen here stands where a value
    // should be, for example after a non-empty key or inside a strict array.
    case Marker::ObjectEnd:
      return Error("AMF0 : fin d'objet inattendue");
  }
  return errorf("AMF0 : type 0x{:02x} non pris en charge", m);
}

void put16(ByteVec& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(ByteVec& out, std::uint32_t v) {
  // The counter must be signed: it ends the loop by going from 0 to -8.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void putF64(ByteVec& out, double d) {
  auto u = std::bit_cast<std::uint64_t>(d);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(u >> s));
}
void putKey(ByteVec& out, std::string_view k) {
  // Keys are short strings; a longer key is cut rather than corrupting the stream.
  if (k.size() > 0xFFFF) k = k.substr(0, 0xFFFF);
  put16(out, static_cast<std::uint16_t>(k.size()));
  out.insert(out.end(), k.begin(), k.end());
}
// Writes the pairs and the end marker shared by objects and ECMA arrays. The caller has already
// written the type marker and, for an ECMA array, the count.
void putProps(const std::vector<Property>& props, ByteVec& out) {
  for (const auto& p : props) {
    if (p.key.empty()) continue;  // an empty key would read as the end
    putKey(out, p.key);
    encode(p.value, out);
  }
  put16(out, 0);
  out.push_back(static_cast<std::uint8_t>(Marker::ObjectEnd));
}

}  // namespace

// `consumed` may be null, and is left as it was when decoding fails.
Result<Value> decode(std::span<const std::uint8_t> in, size_t* consumed) {
  Reader r(in);
  auto v = decodeValue(r, 0);
  if (v && consumed) *consumed = r.pos();
  return v;
}

Result<std::vector<Value>> decodeAll(std::span<const std::uint8_t> in) {
  std::vector<Value> out;
  size_t pos = 0;
  // Each successful decode takes at least its marker byte, so the loop advances. Empty input gives
  // an empty list, and one bad value discards those decoded before it.
  while (pos < in.size()) {
    size_t used = 0;
    auto v = decode(in.subspan(pos), &used);
    if (!v) return v.error();
    out.push_back(std::move(v.value()));
    pos += used;
  }
  return out;
}

void encodeNumber(double n, ByteVec& out) {
  out.push_back(static_cast<std::uint8_t>(Marker::Number));
  putF64(out, n);
}
void encodeBool(bool b, ByteVec& out) {
  out.push_back(static_cast<std::uint8_t>(Marker::Boolean));
  out.push_back(b ? 1 : 0);
}
void encodeString(std::string_view s, ByteVec& out) {
  // The short form has a 16-bit length: 65535 bytes still fit, 65536 switch to the long form with
  // a 32-bit length.
  if (s.size() > 0xFFFF) {
    out.push_back(static_cast<std::uint8_t>(Marker::LongString));
    put32(out, static_cast<std::uint32_t>(s.size()));
  } else {
    out.push_back(static_cast<std::uint8_t>(Marker::String));
    put16(out, static_cast<std::uint16_t>(s.size()));
  }
  out.insert(out.end(), s.begin(), s.end());
}
void encodeNull(ByteVec& out) { out.push_back(static_cast<std::uint8_t>(Marker::Null)); }

// Appends to `out` without clearing it, so several values can be written one after another, as
// decodeAll reads them.
void encode(const Value& v, ByteVec& out) {
  switch (v.kind) {
    case Value::Kind::Number:
      encodeNumber(v.number, out);
      return;
    case Value::Kind::Boolean:
      encodeBool(v.boolean, out);
      return;
    case Value::Kind::String:
      encodeString(v.str, out);
      return;
    case Value::Kind::Object:
      out.push_back(static_cast<std::uint8_t>(Marker::Object));
      putProps(v.props, out);
      return;
    case Value::Kind::EcmaArray:
      out.push_back(static_cast<std::uint8_t>(Marker::EcmaArray));
      put32(out, static_cast<std::uint32_t>(v.props.size()));
      putProps(v.props, out);
      return;
    case Value::Kind::StrictArray:
      out.push_back(static_cast<std::uint8_t>(Marker::StrictArray));
      put32(out, static_cast<std::uint32_t>(v.items.size()));
      // Items carry no keys and no end marker; the count written above is what tells a reader
      // where the array stops.
      for (const auto& i : v.items) encode(i, out);
      return;
    case Value::Kind::Date:
      out.push_back(static_cast<std::uint8_t>(Marker::Date));
      putF64(out, v.number);
      // The cast keeps the bits of a negative offset, so -60 goes out as FF C4 and decodes to -60
      // again.
      put16(out, static_cast<std::uint16_t>(v.timezone));
      return;
    case Value::Kind::Null:
      encodeNull(out);
      return;
    case Value::Kind::Undefined:
      out.push_back(static_cast<std::uint8_t>(Marker::Undefined));
      return;
  }
}

}  // namespace brivo::rtmp::amf0
