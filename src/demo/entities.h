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
#include "demo/reader.h"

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

  const GameRulesState& gameRules() const { return rules_; }
  bool hasGameRules() const { return rulesEntity_ >= 0; }

  // How a value is read from the bit stream.
  enum class Kind : uint8_t {
    Bool,
    Varint,        // unsigned, up to 64 bits
    Signed,        // zigzag varint
    Fixed8,        // one raw byte
    Fixed64,       // eight raw bytes
    Float32,       // raw IEEE float
    Coord,         // integer and fraction parts, each optional
    SimTime,       // varint of ticks
    Quantized,     // quantized float, see Quantized
    String,        // bytes up to a zero
    Blob,          // a varint length, then that many bytes
    VecNoscale,    // n raw floats
    VecCoord,      // 3 coords
    VecNormal,     // packed unit vector
    VecQuantized,  // n quantized floats
    Angles,        // 3 angles of bits each
    AnglesCoord,   // 3 optional coords
    AnglesFine,    // 3 optional 20-bit angles
    PolyPointer,   // presence bit, then the derived class's index
  };
  struct Decoder {
    Kind kind = Kind::Varint;
    uint8_t n = 0;   // components (vectors), bits (angles)
    uint16_t q = 0;  // index in quantized_
  };
  // Quantized floats: which flag bits precede the value and its width.
  struct Quantized {
    uint8_t bits = 0;
    bool roundDown = false, roundUp = false, zero = false;
  };

 private:
  // One field of a serializer.
  struct Field {
    enum class Shape : uint8_t { Value, Array, Vector, Pointer, Table };
    Shape shape = Shape::Value;
    Decoder dec;         // Value, Pointer: its own; Array, Vector: the elements'
    int32_t child = -1;  // Pointer, Table: the serializer of the fields below
  };
  struct Serializer {
    std::string name;
    uint32_t first = 0, count = 0;  // in fieldRefs_
  };
  // A followed value: its field path in the entity's class.
  struct Tracked {
    uint8_t len = 0;
    uint32_t path[2] = {0, 0};
    uint8_t what = 0;
  };
  struct Class {
    int32_t serializer = -1;
    uint8_t role = 0;  // 0 none, 1 game rules, 2 player controller
    std::vector<Tracked> tracked;
  };
  struct Path {
    uint32_t v[7];  // wraps: the walk rejects what is out of range
    uint8_t last;
  };

  Status readFields(BitStream& b, int entity, const Class& c, bool& changed);
  Status readPaths(BitStream& b);
  void resolveClasses();
  void track(Class& c, const Serializer& s);

  DemoSink& sink_;
  DemoLimits limits_;
  std::vector<Field> fields_;        // by descriptor index
  std::vector<uint32_t> fieldRefs_;  // serializers' fields, as descriptor indices
  std::vector<std::string> fieldNames_;
  std::vector<Serializer> serializers_;
  std::vector<Quantized> quantized_;
  std::vector<Class> classes_;
  std::vector<std::string> classNames_;
  std::vector<std::vector<uint8_t>> baselines_;  // by class id
  size_t baselineBytes_ = 0;
  int classBits_ = 0;
  std::vector<int32_t> entityClass_;  // by entity index, -1 when none
  std::vector<Path> paths_;
  GameRulesState rules_;
  int rulesEntity_ = -1;
  std::vector<PlayerControllerState> controllers_;  // by entity index
};

}  // namespace brivo::demo
