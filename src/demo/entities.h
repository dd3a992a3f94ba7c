#pragma once
// Decoder of the game's networked entities in a demo: the serializers of the
// send tables, the classes, the class baselines and the packet-entities
// messages. Every field of every entity is decoded, since the bit stream has
// no lengths to skip by, but only the game-rules entity and the player
// controllers are followed; their changes go to the sink.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "demo/field_path.h"
#include "demo/reader.h"
#include "demo/send_tables.h"

namespace brivo::demo {

class BitStream;

class EntityDecoder {
 public:
  EntityDecoder(DemoSink& sink, const DemoLimits& limits);

  // The send tables frame (its payload: a length, then the serializers).
  Status sendTables(std::span<const uint8_t> msg);
  // The class list frame.
  Status classInfo(std::span<const uint8_t> msg);
  // The server's class count, which sizes class ids in entity creations.
  void setMaxClasses(uint32_t n);
  // One entry of the "instancebaseline" string table: key is the class id.
  Status setBaseline(std::string_view key, std::span<const uint8_t> value);
  // One packet-entities message.
  Status packetEntities(std::span<const uint8_t> msg, int32_t tick);

  // Forgets every entity, before a full update brings them all again.
  void forgetEntities();

  const GameRulesState& gameRules() const { return rules_; }
  bool hasGameRules() const { return rulesEntity_ >= 0; }

 private:
  // A followed value: its field path in the entity's class.
  struct Tracked {
    uint8_t len = 0;
    uint32_t path[2] = {0, 0};
    uint8_t what = 0;
  };
  struct Class {
    int32_t serializer = -1;
    uint8_t role = 0;          // 0 none, 1 game rules, 2 player controller
    bool polymorphic = false;  // has a polymorphic pointer among its fields
    std::vector<Tracked> tracked;
  };
  using Serializer = SendTables::Serializer;

  Status readFields(BitStream& b, int entity, const Class& c, bool& changed);
  // A decoded value at path p of entity, of class c: followed values change.
  void follow(const Class& c, const FieldPath& p, uint64_t v, int entity, bool& changed);
  int32_t derivedClass(int entity, const FieldPath& p, int depth, int32_t base) const;
  void pointTo(int entity, const FieldPath& p, int32_t serializer);
  bool hasPolymorphic(int32_t serializer, int depth) const;
  void resolveClasses();
  void track(Class& c, const Serializer& s);

  DemoSink& sink_;
  DemoLimits limits_;
  SendTables tables_;
  std::vector<Class> classes_;
  std::vector<std::string> classNames_;
  std::vector<std::vector<uint8_t>> baselines_;  // by class id
  size_t baselineBytes_ = 0;
  int classBits_ = 0;
  std::vector<int32_t> entityClass_;  // by entity index, -1 when none
  std::vector<FieldPath> paths_;
  // Where an entity's polymorphic pointers point: the pointer's path and
  // the serializer of the class pointed to.
  struct Derived {
    FieldPath at;
    int32_t serializer;
  };
  std::vector<std::vector<Derived>> derived_;  // by entity index
  GameRulesState rules_;
  int rulesEntity_ = -1;
  std::vector<PlayerControllerState> controllers_;  // by entity index
};

}  // namespace brivo::demo
