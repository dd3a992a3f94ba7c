// Entity classes: the class list, which ties each class id to its
// serializer, and the classes' baselines, the values an entity starts from.
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "demo/entities.h"
#include "demo/wire.h"

namespace brivo::demo {

Status EntityDecoder::classInfo(std::span<const uint8_t> msg) {
  classNames_.clear();
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() != 1 || p.wireType() != 2) continue;
    uint64_t id = ~0ull;
    std::string_view name;
    ProtoReader q(p.bytes());
    while (q.next()) {
      if (q.field() == 1) id = q.value();
      if (q.field() == 2) name = q.text();
    }
    if (q.failed()) return Error("liste des classes mal formée");
    if (id >= limits_.maxClasses) return errorf("classe d'entité hors limites ({})", id);
    if (id >= classNames_.size()) classNames_.resize(size_t(id) + 1);
    classNames_[size_t(id)] = name;
  }
  if (p.failed()) return Error("liste des classes mal formée");
  resolveClasses();
  return okStatus();
}

void EntityDecoder::setMaxClasses(uint32_t n) {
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

void EntityDecoder::resolveClasses() {
  classes_.assign(classNames_.size(), Class{});
  if (tables_.serializers.empty()) return;
  std::unordered_map<std::string_view, int32_t> byName;
  for (size_t i = 0; i < tables_.serializers.size(); ++i)
    byName[tables_.serializers[i].name] = int32_t(i);
  for (size_t i = 0; i < classNames_.size(); ++i) {
    auto it = byName.find(classNames_[i]);
    if (it == byName.end()) continue;
    Class& c = classes_[i];
    c.serializer = it->second;
    if (classNames_[i] == "CCSGameRulesProxy") c.role = 1;
    if (classNames_[i] == "CCSPlayerController") c.role = 2;
    if (c.role) track(c, tables_.serializers[size_t(c.serializer)]);
  }
}

}  // namespace brivo::demo
