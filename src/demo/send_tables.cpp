/*
 * Turns the send tables message into flat tables that refer to one another by index. A first pass
 * collects symbols, serializers and field descriptors, since the messages name things by their
 * place in those lists. Serializers come next, each owning a run of fieldRefs, and are registered
 * by name and version. Fields come last: each finds its nested serializer, if it has one, through
 * that map and settles its shape and decoder.
 */
#include "demo/send_tables.h"

#include <unordered_map>

#include "demo/type_name.h"
#include "demo/wire.h"

namespace brivo::demo {

Status SendTables::parse(std::span<const uint8_t> msg, const DemoLimits& limits) {
  std::span<const uint8_t> data;
  {
    ProtoReader p(msg);
    while (p.next())
      if (p.field() == 1 && p.wireType() == 2) data = p.bytes();
    if (p.failed()) return Error("tables d'envoi mal formées");
  }
  // A length, then the serializers' message.
  uint64_t len = 0;
  size_t pos = 0;
  // Compared with what is left after the length itself, as adding pos to a huge len could wrap.
  // Bytes beyond len are ignored.
  if (!readVarint(data, pos, len) || len > data.size() - pos)
    return Error("tables d'envoi tronquées");
  std::span<const uint8_t> body = data.subspan(pos, size_t(len));

  // Views, not copies: msg must stay alive until parse() returns. The names that are kept are
  // copied into strings.
  std::vector<std::string_view> symbols;
  std::vector<std::span<const uint8_t>> serializerMsgs, fieldMsgs;
  ProtoReader p(body);
  while (p.next()) {
    if (p.wireType() != 2) continue;
    if (p.field() == 1) serializerMsgs.push_back(p.bytes());
    if (p.field() == 2) symbols.push_back(p.text());
    if (p.field() == 3) fieldMsgs.push_back(p.bytes());
    if (symbols.size() > limits.maxSymbols || fieldMsgs.size() > limits.maxFields ||
        serializerMsgs.size() > limits.maxSerializers)
      return Error("tables d'envoi démesurées");
  }
  if (p.failed()) return Error("tables d'envoi mal formées");
  auto symbol = [&symbols](uint64_t i, std::string_view& out) {
    if (i >= symbols.size()) return false;
    out = symbols[size_t(i)];
    return true;
  };

  // Serializers first, by name, so fields can point to them.
  serializers.clear();
  fieldRefs.clear();
  // Serializers by name and version.
  std::unordered_map<std::string, int32_t> byName;
  // The slash keeps the two parts apart: without it, A1 version 2 and A version 12 would share the
  // key A12.
  auto key = [](std::string_view name, uint64_t version) {
    return std::string(name) + '/' + std::to_string(version);
  };
  for (auto m : serializerMsgs) {
    Serializer s;
    std::string_view name;
    uint64_t version = 0;
    // The refs of one serializer lie together: starting at 10 and adding three gives first 10,
    // count 3.
    size_t start = fieldRefs.size();
    ProtoReader q(m);
    while (q.next()) {
      if (q.field() == 1 && q.wireType() == 0) {
        if (!symbol(q.value(), name)) return Error("tables d'envoi : nom inconnu");
      } else if (q.field() == 2 && q.wireType() == 0) {
        version = q.value();
      } else if (q.field() == 3 && q.wireType() == 0) {
        fieldRefs.push_back(uint32_t(q.value()));
      } else if (q.field() == 3 && q.wireType() == 2) {
        ProtoReader packed(q.bytes());
        auto b = q.bytes();
        size_t at = 0;
        // The same indices packed in one run of varints: AC 02 05 gives 300 and 5. A varint may
        // take ten bytes at most, as an eleventh would shift by 70.
        while (at < b.size()) {
          uint64_t v = 0;
          int shift = 0;
          for (;;) {
            if (at >= b.size() || shift > 63) return Error("tables d'envoi mal formées");
            uint8_t c = b[at++];
            v |= uint64_t(c & 0x7f) << shift;
            shift += 7;
            if (!(c & 0x80)) break;
          }
          fieldRefs.push_back(uint32_t(v));
        }
      }
      if (fieldRefs.size() > limits.maxFields * 16) return Error("tables d'envoi démesurées");
    }
    if (q.failed()) return Error("tables d'envoi mal formées");
    // fields gets one entry per descriptor below, so once checked here the refs can index it
    // without a test, as field() does.
    for (size_t i = start; i < fieldRefs.size(); ++i)
      if (fieldRefs[i] >= fieldMsgs.size()) return Error("tables d'envoi : champ inconnu");
    s.name = name;
    s.first = uint32_t(start);
    s.count = uint32_t(fieldRefs.size() - start);
    // The index is the size before the push. If a name and version repeat, the later serializer
    // takes the entry.
    byName[key(name, version)] = int32_t(serializers.size());
    serializers.push_back(std::move(s));
  }

  // Sized at once, so the reference taken to an element below stays valid.
  fields.assign(fieldMsgs.size(), Field{});
  derived.clear();
  fieldNames.assign(fieldMsgs.size(), std::string());
  quantized.clear();
  for (size_t i = 0; i < fieldMsgs.size(); ++i) {
    FieldDesc f;
    ProtoReader q(fieldMsgs[i]);
    bool ok = true;
    while (q.next()) {
      switch (q.field()) {
        case 1:
          ok = ok && symbol(q.value(), f.type);
          break;
        case 2:
          ok = ok && symbol(q.value(), f.name);
          break;
        case 3:
          f.bits = int32_t(q.value());
          break;
        case 4:
          f.low = q.asFloat();
          break;
        case 5:
          f.high = q.asFloat();
          break;
        case 6:
          f.flags = int32_t(q.value());
          break;
        case 7:
          ok = ok && symbol(q.value(), f.serializer);
          f.hasSerializer = true;
          break;
        case 8:
          f.serializerVersion = q.value();
          break;
        case 10:
          ok = ok && symbol(q.value(), f.encoder);
          break;
        case 11: {
          // A class the pointer may point to, derived from its declared one.
          if (q.wireType() != 2) return Error("tables d'envoi : champ mal formé");
          std::string_view name;
          uint64_t version = 0;
          bool named = false;
          ProtoReader d(q.bytes());
          while (d.next()) {
            if (d.field() == 1 && d.wireType() == 0) named = symbol(d.value(), name);
            if (d.field() == 2 && d.wireType() == 0) version = d.value();
          }
          ok = ok && named && !d.failed();
          if (ok) f.derived.emplace_back(name, version);
          if (f.derived.size() > 255) return Error("tables d'envoi démesurées");
          break;
        }
        default:
          break;
      }
    }
    if (q.failed() || !ok) return Error("tables d'envoi : champ mal formé");
    if (quantized.size() > 0xfff0) return Error("tables d'envoi démesurées");
    TypeName t = splitType(f.type);
    Field& out = fields[i];
    fieldNames[i] = f.name;
    if (f.hasSerializer) {
      // Every serializer is registered by now, so a field may point to one that comes later in the
      // message, or to the one that holds it.
      auto it = byName.find(key(f.serializer, f.serializerVersion));
      if (it == byName.end()) return Error("tables d'envoi : sérialiseur inconnu");
      out.child = it->second;
      // A nested type held by pointer, or a component, starts with a presence bit; any other
      // nested type is a Table, whose own value is a varint.
      out.shape = t.pointer || isComponent(t.base) ? Field::Shape::Pointer : Field::Shape::Table;
      out.dec.kind = FieldKind::Bool;  // a pointer: whether it is set
      if (out.shape == Field::Shape::Table) out.dec.kind = FieldKind::Varint;
      if (out.shape == Field::Shape::Pointer && !f.derived.empty()) {
        // Polymorphic: once set, the index of the class it points to.
        out.dec.kind = FieldKind::PolyPointer;
        out.dec.n = uint8_t(f.derived.size() + 1);  // with the declared class, index 0
        // The derived classes of one field lie together: with five entries already there, two
        // classes take places 5 and 6.
        out.derivedFirst = uint32_t(derived.size());
        for (auto& [name, version] : f.derived) {
          auto d = byName.find(key(name, version));
          if (d == byName.end()) return Error("tables d'envoi : sérialiseur inconnu");
          derived.push_back(d->second);
        }
      }
    } else if (t.pointer || isComponent(t.base)) {
      out.shape = Field::Shape::Value;  // a component without fields: its presence bit
      out.dec.kind = FieldKind::Bool;
    } else if (t.base == "CUtlVector" || t.base == "CNetworkUtlVectorBase" ||
               t.base == "CUtlVectorEmbeddedNetworkVar") {
      out.shape = Field::Shape::Vector;
      out.dec = valueDecoder(f, t, quantized);
    } else if (t.counted && t.base != "char") {
      // An int32[4] is decoded by element; a char[64] falls to the last case instead and, its
      // shape left at Value, is decoded as one value.
      out.shape = Field::Shape::Array;
      out.dec = valueDecoder(f, t, quantized);
    } else {
      out.dec = valueDecoder(f, t, quantized);
    }
  }
  return okStatus();
}

}  // namespace brivo::demo
