#include "demo/reader.h"
#include "demo/wire.h"

namespace brivo::demo {

// Server variables reach the demo as their own message; they are reported
// as the game's "server_cvar" event, one per variable.
Status DemoReader::conVars(std::span<const uint8_t> msg) {
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() != 1 || p.wireType() != 2) continue;
    ProtoReader list(p.bytes());
    while (list.next()) {
      if (list.field() != 1 || list.wireType() != 2) continue;
      GameEvent& e = event_;
      e.name = "server_cvar";
      e.tick = tick_;
      e.keys.clear();
      ProtoReader v(list.bytes());
      while (v.next()) {
        if (v.field() == 1 || v.field() == 2) {
          EventValue val;
          val.kind = EventValue::Kind::Text;
          val.text = v.text();
          e.keys.emplace_back(v.field() == 1 ? "name" : "value", std::move(val));
        }
      }
      if (v.failed()) return Error("variables serveur mal formées");
      ++eventCounts_[e.name];
      sink_.onGameEvent(e);
    }
    if (list.failed()) return Error("variables serveur mal formées");
  }
  if (p.failed()) return Error("variables serveur mal formées");
  return okStatus();
}

}  // namespace brivo::demo
