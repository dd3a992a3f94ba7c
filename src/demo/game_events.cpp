// Game events: the list that declares each event type and its keys, and the
// events themselves, whose values follow the order of their type's keys.
#include "demo/reader.h"
#include "demo/wire.h"

namespace brivo::demo {

// Linear scan in key order, so the first of two equal names wins. The pointer leads into this
// event's own keys and dies with them; the reader empties and refills one event for each message.
const EventValue* GameEvent::find(std::string_view key) const {
  for (auto& [k, v] : keys)
    if (k == key) return &v;
  return nullptr;
}

// A U64 is cast directly and keeps all 64 bits, which a double could not hold. The other numeric
// kinds are stored as a double and truncated toward zero, so 2.9 gives 2. Text and None give def,
// as a missing key does.
int64_t GameEvent::integer(std::string_view key, int64_t def) const {
  const EventValue* v = find(key);
  if (!v) return def;
  switch (v->kind) {
    case EventValue::Kind::U64:
      return int64_t(v->u64);
    case EventValue::Kind::Int:
    case EventValue::Kind::Bool:
    case EventValue::Kind::Float:
      return int64_t(v->number);
    default:
      return def;
  }
}

double GameEvent::number(std::string_view key, double def) const {
  const EventValue* v = find(key);
  if (!v) return def;
  if (v->kind == EventValue::Kind::U64) return double(v->u64);
  if (v->kind == EventValue::Kind::Text || v->kind == EventValue::Kind::None) return def;
  return v->number;
}

std::string GameEvent::text(std::string_view key) const {
  const EventValue* v = find(key);
  return v && v->kind == EventValue::Kind::Text ? v->text : std::string();
}

Status DemoReader::eventList(std::span<const uint8_t> msg) {
  // A new list replaces the old one whole, and a list that fails halfway leaves the entries read
  // before the failure.
  events_.clear();
  eventNames_.clear();
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() != 1 || p.wireType() != 2) continue;
    if (events_.size() >= limits_.maxEventTypes) return Error("trop de types d'événements");
    int32_t id = -1;
    EventDesc d;
    ProtoReader q(p.bytes());
    while (q.next()) {
      if (q.field() == 1) {
        id = int32_t(q.value());
      } else if (q.field() == 2) {
        d.name = q.text();
      } else if (q.field() == 3 && q.wireType() == 2) {
        KeyDesc k;
        ProtoReader kr(q.bytes());
        while (kr.next()) {
          if (kr.field() == 1) k.type = int(kr.value());
          if (kr.field() == 2) k.name = kr.text();
        }
        if (kr.failed()) return Error("liste d'événements mal formée");
        d.keys.push_back(std::move(k));
      }
    }
    if (q.failed()) return Error("liste d'événements mal formée");
    // The name is copied before the next line moves d away. A repeated id overwrites the earlier
    // entry.
    eventNames_[id] = d.name;
    events_[id] = std::move(d);
  }
  if (p.failed()) return Error("liste d'événements mal formée");
  return okStatus();
}

Status DemoReader::gameEvent(std::span<const uint8_t> msg) {
  // One event object serves all messages, hence the clearing; a sink that wants to keep the event
  // after its callback must copy it.
  GameEvent& e = event_;
  e.name.clear();
  e.keys.clear();
  e.tick = tick_;
  int32_t id = -1;
  // Values wait here until the whole message is read, because the type id that gives them their
  // names may come after them.
  std::vector<EventValue> values;
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() == 1) {
      e.name = p.text();
    } else if (p.field() == 2) {
      id = int32_t(p.value());
    } else if (p.field() == 3 && p.wireType() == 2) {
      EventValue v;
      ProtoReader k(p.bytes());
      while (k.next()) {
        switch (k.field()) {
          case 2:
            v.kind = EventValue::Kind::Text;
            v.text = k.text();
            break;
          case 3:
            v.kind = EventValue::Kind::Float;
            v.number = k.asFloat();
            break;
          case 4:
          case 5:
          case 6:
            v.kind = EventValue::Kind::Int;
            // Keeping the low 32 bits before the signed cast turns a sign-extended varint of
            // sixty-four 1 bits into -1. A double holds any int32_t exactly.
            v.number = double(int32_t(uint32_t(k.value())));
            break;
          case 7:
            v.kind = EventValue::Kind::Bool;
            v.number = k.value() ? 1 : 0;
            break;
          case 8:
            v.kind = EventValue::Kind::U64;
            v.u64 = k.value();
            break;
          default:
            break;
        }
      }
      if (k.failed()) return Error("événement mal formé");
      // Pushed even when no known field set its kind, so that later values stay aligned with their
      // keys.
      values.push_back(std::move(v));
    }
  }
  if (p.failed()) return Error("événement mal formé");
  auto it = events_.find(id);
  if (it != events_.end()) {
    if (e.name.empty()) e.name = it->second.name;
    // Names and values pair by position: with three keys and two values the third key is absent
    // and find returns null for it, while values beyond the last key are dropped.
    for (size_t i = 0; i < values.size() && i < it->second.keys.size(); ++i)
      e.keys.emplace_back(it->second.keys[i].name, std::move(values[i]));
  }
  if (e.name.empty()) return okStatus();  // an event type the list never declared
  ++eventCounts_[e.name];
  sink_.onGameEvent(e);
  return okStatus();
}

}  // namespace brivo::demo
