/*
 * Turns packet-entities messages into state changes for the sink. packetEntities walks the
 * entities of a message and calls readFields for each one created or updated; readFields first
 * decodes the list of field paths, then one value per path, walking the serializers to find its
 * decoder. Classes and tables must be in place before, as an unknown field would leave the
 * position in the bit stream unknown. Polymorphic pointers add state per entity: pointTo records
 * the class chosen and derivedClass looks it up for the fields below.
 */
#include "demo/entities.h"

#include <algorithm>
#include <cmath>

#include "demo/bitreader.h"
#include "demo/wire.h"

namespace brivo::demo {

EntityDecoder::EntityDecoder(DemoSink& sink, const DemoLimits& limits)
    : sink_(sink), limits_(limits) {}

Status EntityDecoder::sendTables(std::span<const uint8_t> msg) {
  // Damaged tables leave the ones before.
  SendTables t;
  if (auto s = t.parse(msg, limits_); !s) return s;
  // Classes refer to serializers by index, so new tables make those indices stale: resolveClasses
  // must run after this assignment.
  tables_ = std::move(t);
  forgetEntities();
  resolveClasses();
  return okStatus();
}

// The stream holds all the paths first, then the values in the same order with nothing between
// them. A wrong decoder for one value would therefore misplace all that follow. paths_ is a member
// so that its storage is reused.
Status EntityDecoder::readFields(BitStream& b, int entity, const Class& c, bool& changed) {
  if (auto s = readFieldPaths(b, paths_, limits_.maxFieldPaths); !s) return s;
  using Shape = SendTables::Field::Shape;
  // What a path ending on a Vector or Table field itself carries: a varint, not an element.
  static constexpr FieldDecoder kCount{FieldKind::Varint, 0, 0};
  const Serializer& root = tables_.serializers[size_t(c.serializer)];
  for (const FieldPath& p : paths_) {
    // The field the path leads to, and its decoder at that depth.
    const Serializer* s = &root;
    const FieldDecoder* dec = nullptr;
    const SendTables::Field* pointer = nullptr;  // a polymorphic pointer's own value
    // Example: path {3, 2, 5} through a Table field. Index 3 picks the field, 2 its element, which
    // is stepped over, and 5 the field in the child serializer, where i equals last and the
    // decoder is found.
    for (int i = 0;;) {
      uint32_t idx = p.v[i];
      if (idx >= s->count) break;
      const SendTables::Field& f = tables_.field(*s, idx);
      if (i == p.last) {
        if (f.shape == Shape::Value || f.shape == Shape::Pointer) {
          dec = &f.dec;
          if (f.dec.kind == FieldKind::PolyPointer) pointer = &f;
        } else if (f.shape == Shape::Vector || f.shape == Shape::Table) {
          dec = &kCount;
        }
        break;
      }
      ++i;
      if (f.shape == Shape::Array || f.shape == Shape::Vector) {
        // The index after the field names an element, read with the field's own decoder. A path
        // going deeper than that finds no decoder and fails below.
        if (i == p.last) dec = &f.dec;
        break;
      }
      if (f.shape == Shape::Value) break;
      if (f.shape == Shape::Table) {
        if (i == p.last) break;
        ++i;
      }
      int32_t child = f.child;
      // i is already one past the pointer here, hence i - 1 for its depth.
      if (f.dec.kind == FieldKind::PolyPointer) child = derivedClass(entity, p, i - 1, child);
      s = &tables_.serializers[size_t(child)];
    }
    if (!dec) return Error("chemin de champ sans champ");
    uint64_t v = readValue(b, *dec, tables_.quantized);
    if (pointer) {
      // 0: not set; 1: its declared class; 2...: the derived ones.
      if (v > pointer->dec.n) return errorf("pointeur vers une classe inconnue ({})", v - 1);
      pointTo(entity, p,
              v < 2 ? pointer->child : tables_.derived[pointer->derivedFirst + uint32_t(v - 2)]);
    }
    if (c.role) follow(c, p, v, entity, changed);
  }
  // One check after the loop is enough to reject the message, since reads past the end yield zeros
  // and the flag stays set.
  if (b.overflowed()) return Error("valeurs de champs tronquées");
  return okStatus();
}

// Leaves rules_ as it is, so gameRules() still returns the last state while hasGameRules() turns
// false.
void EntityDecoder::forgetEntities() {
  std::fill(entityClass_.begin(), entityClass_.end(), -1);
  derived_.clear();
  controllers_.clear();
  rulesEntity_ = -1;
}

// The class a polymorphic pointer of the entity, at p's first depth + 1
// indices, points to; base while it never said.
int32_t EntityDecoder::derivedClass(int entity, const FieldPath& p, int depth, int32_t base) const {
  if (size_t(entity) >= derived_.size()) return base;
  for (const Derived& d : derived_[size_t(entity)])
    if (d.at.last == depth && std::equal(d.at.v, d.at.v + depth + 1, p.v)) return d.serializer;
  return base;
}

// The pointer at p now points to an object of that class. What was known
// below it is forgotten.
void EntityDecoder::pointTo(int entity, const FieldPath& p, int32_t serializer) {
  if (derived_.size() <= size_t(entity)) derived_.resize(size_t(entity) + 1);
  auto& list = derived_[size_t(entity)];
  // Example: a new class at {4} drops the entries for {4} and {4, 1, 2} but keeps {5}.
  std::erase_if(list, [&p](const Derived& d) {
    return d.at.last >= p.last && std::equal(p.v, p.v + p.last + 1, d.at.v);
  });
  list.push_back({p, serializer});
}

// Reads the message's header fields first, then the packed entity data. An error midway leaves the
// entities before it already applied and reported.
Status EntityDecoder::packetEntities(std::span<const uint8_t> msg, int32_t tick) {
  rules_.tick = tick;
  uint64_t updated = 0;
  bool visBits = false;
  std::span<const uint8_t> data;
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() == 2 && p.wireType() == 0) updated = p.value();
    if (p.field() == 7 && p.wireType() == 2) data = p.bytes();
    if (p.field() == 16 && p.wireType() == 0) visBits = p.value() != 0;
  }
  if (p.failed()) return Error("entités mal formées");
  if (updated == 0) return okStatus();
  if (tables_.serializers.empty() || classes_.empty())
    return Error("entités reçues avant les tables d'envoi");
  if (updated > limits_.maxEntityIndex) return Error("trop d'entités dans un message");
  // The server's count is preferred; otherwise the width comes from the list, so 200 classes give
  // 8 bits.
  int classBits = classBits_ ? classBits_ : int(std::floor(std::log2(double(classes_.size())))) + 1;
  // Sized to the limit at once, so an index that passes the range check below has its slot.
  if (entityClass_.size() < limits_.maxEntityIndex) entityClass_.resize(limits_.maxEntityIndex, -1);
  BitStream b(data);
  int64_t index = -1;
  for (uint64_t n = 0; n < updated; ++n) {
    // Indices are sent as gaps from the previous entity, starting at -1: gaps 0, 0, 3 mean
    // entities 0, 1 and 5.
    index += int64_t(b.ubitvar()) + 1;
    if (b.overflowed()) return Error("entités tronquées");
    if (index < 0 || uint64_t(index) >= limits_.maxEntityIndex)
      return errorf("entité hors limites ({})", index);
    int entity = int(index);
    // 0 is an update and 2 a creation; 1 leaves and 3 leaves and is deleted. After 1 the class is
    // kept, so a later update can still find it.
    uint32_t cmd = b.bits(2);
    if (cmd & 1) {
      if (cmd & 2) {
        if (entity == rulesEntity_) rulesEntity_ = -1;
        entityClass_[size_t(entity)] = -1;
        if (size_t(entity) < derived_.size()) derived_[size_t(entity)].clear();
      }
      continue;
    }
    bool changed = false;
    if (cmd & 2) {
      uint32_t cls = b.bits(classBits);
      b.bits(17);  // serial number
      b.varuint32();
      if (b.overflowed()) return Error("entités tronquées");
      if (cls >= classes_.size() || classes_[cls].serializer < 0)
        return errorf("classe d'entité inconnue ({})", cls);
      entityClass_[size_t(entity)] = int32_t(cls);
      // The index may have been used by another entity, whose pointers must not steer the fields
      // of this one.
      if (size_t(entity) < derived_.size()) derived_[size_t(entity)].clear();
      const Class& c = classes_[cls];
      if (c.role == 1) {
        rules_ = GameRulesState{};
        rules_.tick = tick;
        rulesEntity_ = entity;
      } else if (c.role == 2) {
        if (controllers_.size() <= size_t(entity)) controllers_.resize(size_t(entity) + 1);
        controllers_[size_t(entity)] = PlayerControllerState{entity, 0, 0};
      }
      // The baseline matters where values are followed, and where a
      // polymorphic pointer may say which fields lie below it.
      if ((c.role || c.polymorphic) && cls < baselines_.size() && !baselines_[cls].empty()) {
        // Read before the message's own fields, so that those override the starting values.
        BitStream base(baselines_[cls]);
        if (auto s = readFields(base, entity, c, changed); !s)
          return s.error().wrap("ligne de base");
      }
      if (auto s = readFields(b, entity, c, changed); !s) return s;
      // A creation is reported even when none of its followed values differ.
      changed = true;
    } else {
      // With this flag set, an update has two more bits, and when the lower one is set no fields
      // follow for the entity.
      if (visBits && (b.bits(2) & 1)) continue;
      int32_t cls = entityClass_[size_t(entity)];
      if (cls < 0 || size_t(cls) >= classes_.size() || classes_[size_t(cls)].serializer < 0)
        return errorf("mise à jour d'une entité inconnue ({})", entity);
      if (auto s = readFields(b, entity, classes_[size_t(cls)], changed); !s) return s;
    }
    if (!changed) continue;
    const Class& c = classes_[size_t(entityClass_[size_t(entity)])];
    if (c.role == 1) sink_.onGameRules(rules_);
    if (c.role == 2) sink_.onPlayerController(controllers_[size_t(entity)]);
  }
  return okStatus();
}

}  // namespace brivo::demo
