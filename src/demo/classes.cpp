// Entity classes: the class list, which ties each class id to its
// serializer, and the classes' baselines, the values an entity starts from.
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "demo/entities.h"
#include "demo/wire.h"

namespace brivo::demo {

// Fills a local list and installs it only once the whole message has parsed. Entities hold class
// ids of the old list, so they are forgotten before the new names are bound to serializers.
Status EntityDecoder::classInfo(std::span<const uint8_t> msg) {
  // A damaged list leaves the classes as they were.
  std::vector<std::string> names;
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() != 1 || p.wireType() != 2) continue;
    // All ones, so an entry that carries no id fails the limit check below.
    uint64_t id = ~0ull;
    std::string_view name;
    ProtoReader q(p.bytes());
    while (q.next()) {
      if (q.field() == 1) id = q.value();
      if (q.field() == 2) name = q.text();
    }
    if (q.failed()) return Error("liste des classes mal formée");
    if (id >= limits_.maxClasses) return errorf("classe d'entité hors limites ({})", id);
    // Ids may come in any order: gaps keep an empty name, and a repeated id takes the later one.
    if (id >= names.size()) names.resize(size_t(id) + 1);
    names[size_t(id)] = name;
  }
  if (p.failed()) return Error("liste des classes mal formée");
  classNames_ = std::move(names);
  forgetEntities();
  resolveClasses();
  return okStatus();
}

void EntityDecoder::setMaxClasses(uint32_t n) {
  // Bits needed to write n itself: 40 gives 5 + 1 = 6, 64 gives 7. With 0, packetEntities derives
  // the width from the class list instead.
  classBits_ = n ? int(std::floor(std::log2(double(n)))) + 1 : 0;
}

Status EntityDecoder::setBaseline(std::string_view key, std::span<const uint8_t> value) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (ec != std::errc() || end != key.data() + key.size() || id >= limits_.maxClasses)
    return okStatus();  // not a class baseline
  if (id >= baselines_.size()) baselines_.resize(size_t(id) + 1);
  auto& b = baselines_[id];
  baselineBytes_ -= b.size();
  if (baselineBytes_ + value.size() > limits_.maxBaselines)
    return Error("lignes de base des classes démesurées");
  b.assign(value.begin(), value.end());
  baselineBytes_ += b.size();
  return okStatus();
}

// Searches the serializer and its children depth first. The depth limit also ends the recursion
// when a serializer contains itself.
bool EntityDecoder::hasPolymorphic(int32_t serializer, int depth) const {
  if (depth > 6) return false;  // deeper than any field path
  const Serializer& s = tables_.serializers[size_t(serializer)];
  for (uint32_t i = 0; i < s.count; ++i) {
    const SendTables::Field& f = tables_.field(s, i);
    if (f.dec.kind == FieldKind::PolyPointer) return true;
    if (f.child >= 0 && hasPolymorphic(f.child, depth + 1)) return true;
  }
  return false;
}

void EntityDecoder::resolveClasses() {
  // Runs after either the tables or the class list change, since each class needs both. Until then
  // its serializer stays -1.
  classes_.assign(classNames_.size(), Class{});
  if (tables_.serializers.empty()) return;
  std::unordered_map<std::string_view, int32_t> byName;
  for (size_t i = 0; i < tables_.serializers.size(); ++i)
    byName[tables_.serializers[i].name] = int32_t(i);
  for (size_t i = 0; i < classNames_.size(); ++i) {
    auto it = byName.find(classNames_[i]);
    // Not an error here: packetEntities complains only if an entity of this class turns up.
    if (it == byName.end()) continue;
    Class& c = classes_[i];
    c.serializer = it->second;
    if (classNames_[i] == "CCSGameRulesProxy") c.role = 1;
    if (classNames_[i] == "CCSPlayerController") c.role = 2;
    c.polymorphic = hasPolymorphic(c.serializer, 0);
    if (c.role) track(c, tables_.serializers[size_t(c.serializer)]);
  }
}

}  // namespace brivo::demo
