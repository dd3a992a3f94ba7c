/*
 * Turns entity packets of a demo into changes of the game rules and of the player controllers,
 * which go to the sink. sendTables builds the serializers, the fields and a decoder per field, and
 * classInfo gives the class names; both end in resolveClasses, so they may come in either order,
 * but both must precede a packet that updates entities. packetEntities then walks the entities of
 * a message, and readFields first decodes a list of field paths and then the values in the same
 * order. Values carry no length of their own, so even those nobody needs must be decoded exactly
 * to find where the next one starts. The class of each entity, the rules and the controllers stay
 * in members from one packet to the next, since updates hold just the changed fields.
 */
#include "demo/entities.h"

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "demo/bitreader.h"
#include "demo/wire.h"

namespace brivo::demo {

namespace {

// Field path operations, in the order of their Huffman weights below.
enum PathOp : uint8_t {
  // The number of an operation is its index into kOpWeights and also its id when equal weights are
  // ordered, so moving an entry changes the codes of others.
  kPlusOne,
  kPlusTwo,
  kPlusThree,
  kPlusFour,
  kPlusN,
  kPushOneLeftDeltaZeroRightZero,
  kPushOneLeftDeltaZeroRightNonZero,
  kPushOneLeftDeltaOneRightZero,
  kPushOneLeftDeltaOneRightNonZero,
  kPushOneLeftDeltaNRightZero,
  kPushOneLeftDeltaNRightNonZero,
  kPushOneLeftDeltaNRightNonZeroPack6Bits,
  kPushOneLeftDeltaNRightNonZeroPack8Bits,
  kPushTwoLeftDeltaZero,
  kPushTwoPack5LeftDeltaZero,
  kPushThreeLeftDeltaZero,
  kPushThreePack5LeftDeltaZero,
  kPushTwoLeftDeltaOne,
  kPushTwoPack5LeftDeltaOne,
  kPushThreeLeftDeltaOne,
  kPushThreePack5LeftDeltaOne,
  kPushTwoLeftDeltaN,
  kPushTwoPack5LeftDeltaN,
  kPushThreeLeftDeltaN,
  kPushThreePack5LeftDeltaN,
  kPushN,
  kPushNAndNonTopological,
  kPopOnePlusOne,
  kPopOnePlusN,
  kPopAllButOnePlusOne,
  kPopAllButOnePlusN,
  kPopAllButOnePlusNPack3Bits,
  kPopAllButOnePlusNPack6Bits,
  kPopNPlusOne,
  kPopNPlusN,
  kPopNAndNonTopological,
  kNonTopoComplex,
  kNonTopoPenultimatePlusOne,
  kNonTopoComplexPack4Bits,
  kFinish,
  kOpCount
};

// How often the game's encoder uses each operation: they shape the code.
constexpr std::array<uint32_t, kOpCount> kOpWeights{
    36271, 10334, 1375, 646, 4128, 35, 3, 521, 2942, 560, 471, 10530, 251, 0,
    0,     0,     0,    0,   0,    0,  0, 0,   0,    0,   0,   0,     310, 2,
    0,     1837,  149,  300, 634,  0,  0, 1,   76,   271, 99,  25474};

// The code as a tree: node n's children are next[n][bit]; a negative entry
// is a leaf, -1 - op.
struct PathCode {
  // Merging 40 leaves two by two makes 39 nodes, so one row stays unused.
  std::array<std::array<int16_t, 2>, kOpCount> next{};
  int16_t root = 0;

  // Runs at compile time for kPathCode. The merge order must match the encoder's exactly: a
  // different choice between equal weights gives other codes, and the stream is misread from there
  // on.
  constexpr PathCode() {
    // Merge the two lightest subtrees until one is left; among equal
    // weights the one with the larger id goes first (leaves are ids 0..39,
    // merged nodes get 40, 41...). Absent operations weigh 1.
    struct Item {
      uint32_t weight = 0;
      int id = 0;
      // The sign tells the two apart: op 0 is stored as -1, op 39 as -40, and nodes count up from
      // 0.
      int16_t ref = 0;  // leaf: -1 - op; node: its index
    };
    std::array<Item, kOpCount> items{};
    size_t count = 0;
    for (int op = 0; op < kOpCount; ++op)
      items[count++] = {kOpWeights[size_t(op)] ? kOpWeights[size_t(op)] : 1u, op, int16_t(-1 - op)};
    int nextId = kOpCount;
    int16_t nodes = 0;
    // Removes and returns the next subtree to merge. The last item fills the hole, which shuffles
    // the array, but ids are unique, so the choice doesn't depend on positions. Needs count > 0.
    auto takeLightest = [&items, &count] {
      size_t best = 0;
      for (size_t i = 1; i < count; ++i) {
        const Item& a = items[i];
        const Item& b = items[best];
        if (a.weight < b.weight || (a.weight == b.weight && a.id > b.id)) best = i;
      }
      Item it = items[best];
      items[best] = items[--count];
      return it;
    };
    while (count > 1) {
      // The first one taken goes under bit 0, the second under bit 1. The first round takes ops 35
      // and 34, both of weight 1, and makes node 0 with weight 2 and id 40.
      Item a = takeLightest();
      Item b = takeLightest();
      next[size_t(nodes)] = {a.ref, b.ref};
      items[count++] = {a.weight + b.weight, nextId++, nodes};
      ++nodes;
    }
    // The last merge joins kPlusOne (36271) with all the rest (60965), so kPlusOne is the single
    // bit 0. One level down, kFinish is lighter than its sibling and gets the bits 1, 0.
    root = items[0].ref;
    fillTable();
  }

  // The codes of up to kPeek bits, looked up at once: the operation and its
  // code length, or, for longer codes, the node reached (length 0).
  static constexpr int kPeek = 8;
  struct Entry {
    int16_t ref = 0;
    uint8_t len = 0;
  };
  std::array<Entry, 1u << kPeek> table{};

  // Needs next and root to be complete, hence the call at the end of the constructor. A short code
  // fills each slot whose low bits match it: kPlusOne, one bit long, takes the 128 even slots, and
  // kFinish the 64 slots whose low two bits are 01.
  constexpr void fillTable() {
    for (uint32_t v = 0; v < table.size(); ++v) {
      int16_t n = root;
      uint8_t len = 0;
      while (len < kPeek) {
        // Takes the lowest bit first, the same order in which BitStream hands out bits.
        n = next[size_t(n)][(v >> len) & 1];
        ++len;
        if (n < 0) break;
      }
      // After eight bits without a leaf, n is the node where read() goes on; length 0 marks that
      // case, as a real code has at least one bit.
      table[v] = n < 0 ? Entry{n, len} : Entry{n, 0};
    }
  }

  // Returns a PathOp. It can run past the end of the stream, where missing bits count as zeros, so
  // the caller must check overflowed() before using the result.
  int read(BitStream& b) const {
    int16_t n = root;
    // With fewer than eight bits left, the code is walked bit by bit: skipping a whole table width
    // could set the overflow flag though a short code, such as a closing kFinish, still fits.
    if (b.remainingBits() >= size_t(kPeek)) {
      const Entry& e = table[b.peek(kPeek)];
      if (e.len) {
        b.skip(e.len);
        return -1 - e.ref;
      }
      // The table has resolved these eight bits; the walk below starts from the node they lead to.
      b.skip(kPeek);
      n = e.ref;
    } else if (n < 0) {
      return -1 - n;
    }
    // A tree of 40 leaves is at most 39 levels deep, so a leaf is met well before this bound.
    for (int depth = 0; depth < 64; ++depth) {
      n = next[size_t(n)][b.bit() ? 1 : 0];
      if (n < 0) return -1 - n;
    }
    return kFinish;
  }
};

constexpr PathCode kPathCode{};

// A type name split into its parts: "CNetworkUtlVectorBase< CHandle< X > >",
// "float32[3]", "CCSGameModeRules*", "char[128]".
struct TypeName {
  // The views point into the string given to splitType and must not outlive it.
  std::string_view base;
  std::string_view generic;  // inside the outer < >, trimmed
  bool pointer = false;
  bool counted = false;  // has [N]
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Cuts at the first of '<', '[' or '*'. "CNetworkUtlVectorBase< CHandle< X > >" gives that base
// and the generic "CHandle< X >"; "float32[3]" gives "float32" with counted set.
TypeName splitType(std::string_view t) {
  TypeName out;
  size_t end = t.find_first_of("<[*");
  out.base = trim(t.substr(0, end));
  if (end == std::string_view::npos) return out;
  std::string_view rest = t.substr(end);
  if (rest.front() == '<') {
    // Searches from the back, so that nested brackets stay whole inside generic.
    size_t close = rest.rfind('>');
    // Without a closing bracket, everything after '<' counts as the generic part and nothing is
    // left to look at for a pointer or a count.
    if (close == std::string_view::npos) close = rest.size();
    out.generic = trim(rest.substr(1, close - 1));
    rest = close < rest.size() ? rest.substr(close + 1) : std::string_view();
  }
  rest = trim(rest);
  if (!rest.empty() && rest.front() == '*') {
    out.pointer = true;
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '[') out.counted = true;
  return out;
}

// These types act as pointers even when their name has no '*': sendTables gives their fields a
// presence bit, or the pointer shape if they have a serializer.
bool isComponent(std::string_view base) {
  return base == "CBodyComponent" || base == "CLightComponent" || base == "CPhysicsComponent" ||
         base == "CRenderComponent" || base == "CPlayerLocalData";
}

// What a field descriptor carries.
struct FieldDesc {
  // Views of the symbol texts in the message being parsed, usable just while sendTables runs.
  std::string_view type, name, encoder, serializer;
  int32_t bits = 0;
  // The range that holds when the message doesn't give one.
  float low = 0, high = 1;
  int32_t flags = 0;
  // Kept apart from the serializer's name because its presence alone decides that the field has
  // fields below it.
  bool hasSerializer = false;
  uint64_t serializerVersion = 0;
};

using Kind = EntityDecoder::Kind;
using Decoder = EntityDecoder::Decoder;

// The decoder of a base type that needs no field parameters; false when the
// type is not one of them.
bool plainDecoder(std::string_view t, Decoder& d) {
  static constexpr std::string_view kVarints[] = {"uint16",
                                                  "uint32",
                                                  "uint8",
                                                  "color32",
                                                  "CGameSceneNodeHandle",
                                                  "Color",
                                                  "CUtlStringToken",
                                                  "HSequence",
                                                  "AttachmentHandle_t",
                                                  "CEntityIndex",
                                                  "MoveCollide_t",
                                                  "MoveType_t",
                                                  "RenderMode_t",
                                                  "RenderFx_t",
                                                  "SolidType_t",
                                                  "SurroundingBoundsType_t",
                                                  "ModelConfigHandle_t",
                                                  "NPC_STATE",
                                                  "StanceType_t",
                                                  "AbilityPathType_t",
                                                  "WeaponState_t",
                                                  "DoorState_t",
                                                  "RagdollBlendDirection",
                                                  "BeamType_t",
                                                  "BeamClipStyle_t",
                                                  "EntityDisolveType_t",
                                                  "tablet_skin_state_t",
                                                  "CSWeaponMode",
                                                  "ESurvivalSpawnTileState",
                                                  "SpawnStage_t",
                                                  "ESurvivalGameRuleDecision_t",
                                                  "RelativeDamagedDirection_t",
                                                  "CSPlayerState",
                                                  "MedalRank_t",
                                                  "CSPlayerBlockingUseAction_t",
                                                  "MoveMountingAmount_t",
                                                  "QuestProgress::Reason"};
  if (t == "bool" || isComponent(t)) {
    d.kind = Kind::Bool;
  } else if (t == "char" || t == "CUtlString" || t == "CUtlSymbolLarge" || t == "CGlobalSymbol") {
    // A char array is one zero-terminated string, which is why sendTables keeps "char[128]" out of
    // the array shape.
    d.kind = Kind::String;
  } else if (t == "int8" || t == "int16" || t == "int32" || t == "int64") {
    d.kind = Kind::Signed;
  } else if (t == "CUtlBinaryBlock") {
    d.kind = Kind::Blob;
  } else if (t == "GameTime_t" || t == "Quaternion" || t == "CTransform") {
    d.kind = Kind::Float32;
  } else {
    for (auto v : kVarints)
      if (t == v) {
        d.kind = Kind::Varint;
        return true;
      }
    // d is left as it was, so the caller can try another name or fall back; valueDecoder ends with
    // Varint for names it doesn't find.
    return false;
  }
  return true;
}

}  // namespace

namespace {

constexpr uint32_t kRoundDown = 1, kRoundUp = 2, kEncodeZero = 4, kEncodeIntegers = 8;

// Which flag bits a quantized float carries and its width, as the game's
// encoder settles them from the field's range and flags.
EntityDecoder::Quantized quantize(int bitCount, uint32_t flags, float low, float high) {
  EntityDecoder::Quantized q;
  if (flags) {
    // When zero is an end of the range and that end already has its rounding flag, a separate flag
    // for zero would say the same thing twice.
    if ((low == 0 && (flags & kRoundDown)) || (high == 0 && (flags & kRoundUp)))
      flags &= ~kEncodeZero;
    // Zero at an end of the range becomes the rounding flag of that end. With low 0, high 100 and
    // flags 4, the flags turn into 1 here.
    if (low == 0 && (flags & kEncodeZero)) {
      flags |= kRoundDown;
      flags &= ~kEncodeZero;
    }
    if (high == 0 && (flags & kEncodeZero)) {
      flags |= kRoundUp;
      flags &= ~kEncodeZero;
    }
    // Zero outside the range can't be a value of the field, so it gets no flag bit.
    if (low > 0 || high < 0) flags &= ~kEncodeZero;
    if (flags & kEncodeIntegers) flags &= ~(kRoundUp | kRoundDown | kEncodeZero);
  }
  // The shift is valid because floatDecoder calls this with widths of 1 to 31 and sends the others
  // to Float32.
  uint32_t steps = 1u << bitCount;
  if (flags & kRoundDown) {
    // Takes one step off the range. For 0 to 100 in 10 bits, high becomes 100 - 100/1024 =
    // 99.90234375.
    high -= (high - low) / float(steps);
  } else if (flags & kRoundUp) {
    low += (high - low) / float(steps);
  }
  if (flags & kEncodeIntegers) {
    float delta = high - low;
    if (!(delta >= 1)) delta = 1;  // also when not a number
    // Keeps log2 at 30 or less, so that the shift below stays inside 32 bits.
    if (delta > float(1 << 30)) delta = float(1 << 30);
    int log2 = int(std::ceil(std::log2(delta)));
    // The range rounded up to a power of two, then the width raised until it has more steps than
    // that. For 0 to 100 in 6 bits: delta 100, log2 7, range 128, and the width grows to 8,
    // because 2^7 is not above 128.
    uint32_t range = 1u << log2;
    int bc = bitCount;
    while (bc < 31 && (1u << bc) <= range) ++bc;
    if (bc > bitCount) {
      // This alters how many bits a value takes in the stream, not just its scale; q.bits must
      // carry the new width.
      bitCount = bc;
      steps = 1u << bitCount;
    }
    // In the same example the offset is 128/256 = 0.5 and high becomes 127.5.
    float offset = float(range) / float(steps);
    high = low + (float(range) - offset);
  }
  // Multipliers, to learn whether low, high and zero quantize exactly.
  uint32_t top = (1u << bitCount) - 1;
  float range = high - low;
  // An empty range would divide by zero, so it takes the plain step count as multiplier.
  float mul = std::fabs(range) <= 0 ? float(top) : float(top) / range;
  // Float rounding can push the product just above the highest step; slightly smaller factors are
  // tried in turn until it fits.
  if (mul * range > float(top)) {
    for (float m : {0.9999f, 0.99f, 0.9f, 0.8f, 0.7f}) {
      mul = float(top) / range * m;
      if (!(mul * range > float(top))) break;
    }
  }
  float decMul = 1.0f / float(steps - 1);
  // Sends a value to its step and back. If it returns unchanged, the plain steps can express it
  // and no special flag is needed.
  auto snap = [&](float v) {
    if (v < low) return low;
    if (v > high) return high;
    double x = double(v - low) * double(mul);
    uint32_t i = x >= 0 && x < 4294967295.0 ? uint32_t(x) : 0;  // a hostile range is no crash
    return low + (high - low) * (float(i) * decMul);
  };
  // A flag that survives costs one bit in front of the value. In the 0 to 100 example snap(0)
  // gives 0 exactly, so kRoundDown is dropped and the value is just its 10 bits.
  if ((flags & kRoundDown) && snap(low) == low) flags &= ~kRoundDown;
  if ((flags & kRoundUp) && snap(high) == high) flags &= ~kRoundUp;
  if ((flags & kEncodeZero) && snap(0) == 0) flags &= ~kEncodeZero;
  q.bits = uint8_t(bitCount);
  q.roundDown = flags & kRoundDown;
  q.roundUp = flags & kRoundUp;
  q.zero = flags & kEncodeZero;
  return q;
}

}  // namespace

namespace {

// One value read and, for integers, returned (floats and strings are read
// past: nothing followed needs them).
uint64_t readValue(BitStream& b, const Decoder& d,
                   const std::vector<EntityDecoder::Quantized>& quantized) {
  // The order of the flag bits is part of the format, and the first one set ends the value. With
  // zero alone and a width of 10, a value takes 1 bit if the flag is set and 11 if not.
  auto quantizedFloat = [&b](const EntityDecoder::Quantized& q) {
    if (q.roundDown && b.bit()) return;
    if (q.roundUp && b.bit()) return;
    if (q.zero && b.bit()) return;
    b.skip(q.bits);
  };
  // Two presence bits, then one more bit and the parts announced. With a whole part alone that is
  // 2 + 1 + 14 = 17 bits; with neither part, just the two presence bits.
  auto coord = [&b] {
    bool whole = b.bit(), fraction = b.bit();
    if (whole || fraction) {
      b.skip(1);
      if (whole) b.skip(14);
      if (fraction) b.skip(5);
    }
  };
  switch (d.kind) {
    case Kind::Bool:
      return b.bit();
    case Kind::Varint:
      return b.varuint64();
    case Kind::Signed:
      // The sign is kept through the cast to 64 bits; readFields gets it back by casting through
      // int64_t.
      return uint64_t(b.varint64());
    case Kind::Fixed8:
      return b.bits(8);
    case Kind::Fixed64: {
      // Read in its own statement because the operands of | have no fixed order of evaluation, and
      // the low half comes first in the stream.
      uint64_t lo = b.bits(32);
      return lo | uint64_t(b.bits(32)) << 32;
    }
    case Kind::Float32:
      b.skip(32);
      return 0;
    case Kind::Coord:
      coord();
      return 0;
    case Kind::SimTime:
      b.varuint32();
      return 0;
    case Kind::Quantized:
      // d.q is an index into the table filled by sendTables, so decoders must not be used with
      // another table.
      quantizedFloat(quantized[d.q]);
      return 0;
    case Kind::String:
      b.skipString();
      return 0;
    case Kind::Blob:
      // A count of bytes, then the bytes. The product is taken in size_t, and skip() compares it
      // with what remains, so an excessive count sets the overflow flag instead of moving the
      // position past the end.
      b.skip(size_t(b.varuint32()) * 8);
      return 0;
    case Kind::VecNoscale:
      b.skip(32u * d.n);
      return 0;
    case Kind::VecCoord:
      for (int i = 0; i < 3; ++i) coord();
      return 0;
    case Kind::VecNormal: {
      // Two presence bits come before both components, and one last bit is there whether or not
      // they are.
      bool x = b.bit(), y = b.bit();
      if (x) b.skip(12);
      if (y) b.skip(12);
      b.skip(1);
      return 0;
    }
    case Kind::VecQuantized:
      for (int i = 0; i < d.n; ++i) quantizedFloat(quantized[d.q]);
      return 0;
    case Kind::Angles:
      // Three angles of n bits each: 96 bits for n = 32.
      b.skip(3u * d.n);
      return 0;
    case Kind::AnglesCoord: {
      // Braced initialisers run from left to right, so the three presence bits are read in stream
      // order, before the first angle.
      bool has[3] = {b.bit(), b.bit(), b.bit()};
      for (bool h : has)
        if (h) coord();
      return 0;
    }
    case Kind::AnglesFine: {
      bool has[3] = {b.bit(), b.bit(), b.bit()};
      for (bool h : has)
        if (h) b.skip(20);
      return 0;
    }
    case Kind::PolyPointer: {
      bool set = b.bit();
      // This number follows the presence bit even when that bit is clear, and has to be read past;
      // the result is the presence alone.
      b.ubitvar();
      return set;
    }
  }
  return 0;
}

}  // namespace

EntityDecoder::EntityDecoder(DemoSink& sink, const DemoLimits& limits)
    : sink_(sink), limits_(limits) {}

namespace {

// The float decoder a field's encoder, width and range choose.
Decoder floatDecoder(const FieldDesc& f, std::vector<EntityDecoder::Quantized>& quantized) {
  // The checks go from the most specific to the least: the two time names win over any encoder,
  // and "coord" wins over the width.
  Decoder d;
  if (f.name == "m_flSimulationTime" || f.name == "m_flAnimTime") {
    d.kind = Kind::SimTime;
  } else if (f.encoder == "coord") {
    d.kind = Kind::Coord;
  } else if (f.bits <= 0 || f.bits >= 32) {
    d.kind = Kind::Float32;
  } else {
    d.kind = Kind::Quantized;
    // The index of the entry about to be added. It fits 16 bits because sendTables checks the
    // table's size before each field, and a field adds at most one entry.
    d.q = uint16_t(quantized.size());
    quantized.push_back(quantize(f.bits, uint32_t(f.flags), f.low, f.high));
  }
  return d;
}

Decoder vectorDecoder(const FieldDesc& f, int n, std::vector<EntityDecoder::Quantized>& quantized) {
  Decoder d;
  if (n == 3 && f.encoder == "normal") {
    d.kind = Kind::VecNormal;
    return d;
  }
  // The components share one float decoder, so a quantized vector adds a single entry to the table
  // and not one per component.
  Decoder one = floatDecoder(f, quantized);
  d.n = uint8_t(n);
  if (one.kind == Kind::Coord) {
    d.kind = Kind::VecCoord;
  } else if (one.kind == Kind::Quantized) {
    d.kind = Kind::VecQuantized;
    d.q = one.q;
  } else {
    // Also takes in the time names, so a vector is read as raw 32-bit floats unless it has the
    // coord or quantized form.
    d.kind = Kind::VecNoscale;
  }
  return d;
}

Decoder valueDecoder(const FieldDesc& f, const TypeName& t,
                     std::vector<EntityDecoder::Quantized>& quantized) {
  // Chooses by type first; the names and encoders tested further down then override that choice.
  // For a vector or an array the result is the decoder of one element.
  Decoder d;
  if (f.name == "m_iClip1") return d;  // a varint
  if (!plainDecoder(t.base, d)) {
    // For a container the element type counts: "CNetworkUtlVectorBase< float32 >" gives n =
    // "float32". Without a generic part the base itself is looked at.
    std::string_view n = t.generic.empty() ? t.base : splitType(t.generic).base;
    if (n == "float32" || n == "CNetworkedQuantizedFloat") {
      d = floatDecoder(f, quantized);
    } else if (n == "Vector" || n == "VectorWS") {
      d = vectorDecoder(f, 3, quantized);
    } else if (n == "Vector2D") {
      d = vectorDecoder(f, 2, quantized);
    } else if (n == "Vector4D") {
      d = vectorDecoder(f, 4, quantized);
    } else if (n == "uint64" || n == "CStrongHandle" || n == "CEntityHandle") {
      // The same types come in two layouts, and the encoder tells which: 64 raw bits or a varint.
      d.kind = f.encoder == "fixed64" ? Kind::Fixed64 : Kind::Varint;
    } else if (n == "QAngle") {
      if (f.name == "m_angEyeAngles") {
        d.kind = Kind::Angles;
        d.n = 32;
      } else if (f.bits != 0) {
        d.kind = Kind::Angles;
        // The width must fit the decoder's small counter, and three times it is skipped for each
        // value.
        d.n = uint8_t(std::clamp(f.bits, 0, 32));
      } else {
        d.kind = Kind::AnglesCoord;
      }
    } else if (!plainDecoder(n, d)) {
      d.kind = Kind::Varint;
    }
  }
  // For these names the decoder is fixed whatever the type said. A quantized entry already added
  // stays in the table without being used.
  if (f.name == "m_PredFloatVariables" || f.name == "m_OwnerOnlyPredNetFloatVariables") {
    d = {Kind::Float32, 0, 0};
  } else if (f.name == "m_OwnerOnlyPredNetVectorVariables" || f.name == "m_PredVectorVariables") {
    d = {Kind::VecNoscale, 3, 0};
  }
  // The encoders are tested last, so they win over both the type and the names above.
  if (f.encoder == "qangle_precise") d = {Kind::AnglesFine, 0, 0};
  if (f.encoder == "fixed8") {
    // One raw byte, sign-extended for signed types (only the bits matter here).
    d = {Kind::Fixed8, 0, 0};
  }
  return d;
}

}  // namespace

// Replaces all serializers, fields and quantized entries, then links the classes again. Once the
// old tables are cleared, an error leaves the new ones partly built, so the caller must not go on
// decoding after a failure.
Status EntityDecoder::sendTables(std::span<const uint8_t> msg) {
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
  // Compares with what is left after pos rather than adding pos and len, a sum that a huge length
  // could wrap around.
  if (!readVarint(data, pos, len) || len > data.size() - pos)
    return Error("tables d'envoi tronquées");
  std::span<const uint8_t> body = data.subspan(pos, size_t(len));

  // Strings occur once here, and the other messages refer to them by index. They are collected in
  // a full pass first, so a message may use a symbol that comes later.
  std::vector<std::string_view> symbols;
  std::vector<std::span<const uint8_t>> serializerMsgs, fieldMsgs;
  ProtoReader p(body);
  while (p.next()) {
    if (p.wireType() != 2) continue;
    if (p.field() == 1) serializerMsgs.push_back(p.bytes());
    if (p.field() == 2) symbols.push_back(p.text());
    if (p.field() == 3) fieldMsgs.push_back(p.bytes());
    // Checked on each turn, so an oversized message stops while the lists are still near their
    // limits.
    if (symbols.size() > limits_.maxSymbols || fieldMsgs.size() > limits_.maxFields ||
        serializerMsgs.size() > limits_.maxSerializers)
      return Error("tables d'envoi démesurées");
  }
  if (p.failed()) return Error("tables d'envoi mal formées");
  auto symbol = [&symbols](uint64_t i, std::string_view& out) {
    if (i >= symbols.size()) return false;
    out = symbols[size_t(i)];
    return true;
  };

  // Serializers first, by name, so fields can point to them.
  serializers_.clear();
  fieldRefs_.clear();
  // Serializers by name and version.
  std::unordered_map<std::string, int32_t> byName;
  // Name and version together identify a serializer, as in "CBodyComponent/0": one name may occur
  // in several versions with different fields.
  auto key = [](std::string_view name, uint64_t version) {
    return std::string(name) + '/' + std::to_string(version);
  };
  for (auto m : serializerMsgs) {
    Serializer s;
    std::string_view name;
    uint64_t version = 0;
    // The field lists of the serializers lie end to end in fieldRefs_; each serializer keeps its
    // first position and its count.
    size_t start = fieldRefs_.size();
    ProtoReader q(m);
    while (q.next()) {
      if (q.field() == 1 && q.wireType() == 0) {
        if (!symbol(q.value(), name)) return Error("tables d'envoi : nom inconnu");
      } else if (q.field() == 2 && q.wireType() == 0) {
        version = q.value();
      } else if (q.field() == 3 && q.wireType() == 0) {
        // The same list can come as single numbers or as one packed block of varints; both forms
        // append to fieldRefs_.
        fieldRefs_.push_back(uint32_t(q.value()));
      } else if (q.field() == 3 && q.wireType() == 2) {
        ProtoReader packed(q.bytes());
        auto b = q.bytes();
        size_t at = 0;
        while (at < b.size()) {
          uint64_t v = 0;
          int shift = 0;
          for (;;) {
            // Ends a varint that runs off the block or goes on past ten bytes, before the shift
            // reaches 64.
            if (at >= b.size() || shift > 63) return Error("tables d'envoi mal formées");
            uint8_t c = b[at++];
            v |= uint64_t(c & 0x7f) << shift;
            shift += 7;
            if (!(c & 0x80)) break;
          }
          fieldRefs_.push_back(uint32_t(v));
        }
      }
      if (fieldRefs_.size() > limits_.maxFields * 16) return Error("tables d'envoi démesurées");
    }
    if (q.failed()) return Error("tables d'envoi mal formées");
    // Checked once here, which lets readFields and track use these references as indexes into
    // fields_ without testing them again.
    for (size_t i = start; i < fieldRefs_.size(); ++i)
      if (fieldRefs_[i] >= fieldMsgs.size()) return Error("tables d'envoi : champ inconnu");
    s.name = name;
    s.first = uint32_t(start);
    s.count = uint32_t(fieldRefs_.size() - start);
    // The index the serializer gets from the push below. For a repeated name and version, the
    // later one wins.
    byName[key(name, version)] = int32_t(serializers_.size());
    serializers_.push_back(std::move(s));
  }

  fields_.assign(fieldMsgs.size(), Field{});
  fieldNames_.assign(fieldMsgs.size(), std::string());
  quantized_.clear();
  for (size_t i = 0; i < fieldMsgs.size(); ++i) {
    FieldDesc f;
    ProtoReader q(fieldMsgs[i]);
    // One bad symbol index makes the whole field invalid; the flag collects them, and the test
    // comes after the loop.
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
        default:
          break;
      }
    }
    if (q.failed() || !ok) return Error("tables d'envoi : champ mal formé");
    // Leaves room for the entry this field may add, so that Decoder::q can hold its index.
    if (quantized_.size() > 0xfff0) return Error("tables d'envoi démesurées");
    TypeName t = splitType(f.type);
    Field& out = fields_[i];
    fieldNames_[i] = f.name;
    if (f.hasSerializer) {
      auto it = byName.find(key(f.serializer, f.serializerVersion));
      if (it == byName.end()) return Error("tables d'envoi : sérialiseur inconnu");
      out.child = it->second;
      // The shape decides how a path goes through the field: a pointer leads straight to the
      // child's fields, while a table has a row number in between.
      out.shape = t.pointer || isComponent(t.base) ? Field::Shape::Pointer : Field::Shape::Table;
      out.dec.kind = f.serializer == "CCSGameModeRules" || f.name == "m_pGameModeRules"
                         ? Kind::PolyPointer
                         : Kind::Bool;
      if (out.shape == Field::Shape::Table) out.dec.kind = Kind::Varint;
    } else if (t.pointer || isComponent(t.base)) {
      out.shape = Field::Shape::Value;  // a component without fields: its presence bit
      out.dec.kind = Kind::Bool;
    } else if (t.base == "CUtlVector" || t.base == "CNetworkUtlVectorBase" ||
               t.base == "CUtlVectorEmbeddedNetworkVar") {
      out.shape = Field::Shape::Vector;
      out.dec = valueDecoder(f, t, quantized_);
    } else if (t.counted && t.base != "char") {
      out.shape = Field::Shape::Array;
      out.dec = valueDecoder(f, t, quantized_);
    } else {
      out.dec = valueDecoder(f, t, quantized_);
    }
    // Comes after all shapes because this field has the extra number of a PolyPointer in whatever
    // way it was declared.
    if (f.name == "m_pGameModeRules") out.dec.kind = Kind::PolyPointer;
  }
  resolveClasses();
  return okStatus();
}

// Replaces the whole list of names. Ids are used as indexes, so gaps between them become empty
// names.
Status EntityDecoder::classInfo(std::span<const uint8_t> msg) {
  classNames_.clear();
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() != 1 || p.wireType() != 2) continue;
    // An entry without an id keeps this value and is refused by the limit test below.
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
  // The bits needed to write n itself: 255 gives 8, 256 gives 9. With 0, packetEntities works the
  // width out from the number of classes.
  classBits_ = n ? int(std::floor(std::log2(double(n)))) + 1 : 0;
}

// Stores a copy of the default field values of a class. The key must be a decimal class id from
// end to end; other keys are ignored without an error.
Status EntityDecoder::setBaseline(std::string_view key, std::span<const uint8_t> value) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (ec != std::errc() || end != key.data() + key.size() || id >= limits_.maxClasses)
    return okStatus();  // not a class baseline
  if (id >= baselines_.size()) baselines_.resize(size_t(id) + 1);
  auto& b = baselines_[id];
  // Takes the old bytes out of the total first, so that replacing a baseline doesn't count it
  // twice.
  baselineBytes_ -= b.size();
  if (baselineBytes_ + value.size() > limits_.maxBaselines)
    return Error("lignes de base des classes démesurées");
  b.assign(value.begin(), value.end());
  baselineBytes_ += b.size();
  return okStatus();
}

// Tracked values.
enum What : uint8_t {
  kWarmup = 1,
  kRoundsPlayed,
  kRoundEndCount,
  kWinReason,
  kWinner,
  kTeam,
  kSteamId
};

// Looks up the wanted fields by name once, so that readFields compares small index paths instead
// of strings. A field that isn't found is left out, and its value in the state is not updated.
void EntityDecoder::track(Class& c, const Serializer& s) {
  // Returns the position within the serializer, not the index into fields_, because positions are
  // what the paths in the stream are made of.
  auto find = [this](const Serializer& in, std::string_view name) -> int32_t {
    for (uint32_t i = 0; i < in.count; ++i)
      if (fieldNames_[fieldRefs_[in.first + i]] == name) return int32_t(i);
    return -1;
  };
  c.tracked.clear();
  if (c.role == 2) {
    for (auto [name, what] :
         {std::pair<std::string_view, What>{"m_iTeamNum", kTeam}, {"m_steamID", kSteamId}})
      if (int32_t i = find(s, name); i >= 0) c.tracked.push_back({1, {uint32_t(i), 0}, what});
    return;
  }
  int32_t rules = find(s, "m_pGameRules");
  if (rules < 0) return;
  const Field& f = fields_[fieldRefs_[s.first + uint32_t(rules)]];
  // Just a pointer puts the inner fields at depth two; a table would add a row number and the
  // two-step paths below would not match.
  if (f.shape != Field::Shape::Pointer || f.child < 0) return;
  const Serializer& inner = serializers_[size_t(f.child)];
  // The round's end is told by a block of values the counter closes; older
  // builds only have the win status and reason.
  bool endBlock =
      find(inner, "m_iRoundEndWinnerTeam") >= 0 && find(inner, "m_eRoundEndReason") >= 0;
  // With m_pGameRules at position 3 and m_bWarmupPeriod at position 5 inside it, the tracked path
  // is {3, 5}.
  for (auto [name, what] : {std::pair<std::string_view, What>{"m_bWarmupPeriod", kWarmup},
                            {"m_totalRoundsPlayed", kRoundsPlayed},
                            {"m_nRoundEndCount", kRoundEndCount},
                            {endBlock ? "m_eRoundEndReason" : "m_eRoundWinReason", kWinReason},
                            {endBlock ? "m_iRoundEndWinnerTeam" : "m_iRoundWinStatus", kWinner}})
    if (int32_t i = find(inner, name); i >= 0)
      c.tracked.push_back({2, {uint32_t(rules), uint32_t(i)}, what});
}

// Called after either half of the tables arrives, and rebuilds everything from what is there by
// then.
void EntityDecoder::resolveClasses() {
  classes_.assign(classNames_.size(), Class{});
  if (serializers_.empty()) return;
  std::unordered_map<std::string_view, int32_t> byName;
  // Classes give no version, so among serializers of the same name the last one is taken.
  for (size_t i = 0; i < serializers_.size(); ++i) byName[serializers_[i].name] = int32_t(i);
  for (size_t i = 0; i < classNames_.size(); ++i) {
    auto it = byName.find(classNames_[i]);
    // Not an error yet: packetEntities refuses such a class when an entity of it is created.
    if (it == byName.end()) continue;
    Class& c = classes_[i];
    c.serializer = it->second;
    if (classNames_[i] == "CCSGameRulesProxy") c.role = 1;
    if (classNames_[i] == "CCSPlayerController") c.role = 2;
    if (c.role) track(c, serializers_[size_t(c.serializer)]);
  }
}

// Fills paths_ with the fields that follow, in order. Each operation edits the previous path and
// emits the result, so one misread operation spoils all the later ones. The bits 0, 0, 1, 0 mean
// kPlusOne twice and kFinish, and give the paths {0} and {1}.
Status EntityDecoder::readPaths(BitStream& b) {
  paths_.clear();
  // Starts one before the first field: adding 1 wraps the unsigned value round to 0.
  Path p{{~0u, 0, 0, 0, 0, 0, 0}, 0};
  // Refuses to remove the first level, so p.last stays a valid index even after a failed pop.
  auto pop = [&p](uint32_t n) {
    if (n > p.last) return false;
    for (uint32_t i = 0; i < n; ++i) p.v[p.last--] = 0;
    return true;
  };
  // A path holds seven levels, with last from 0 to 6; a deeper one would write past the array.
  auto push = [&p](uint32_t v) {
    if (p.last >= 6) return false;
    p.v[++p.last] = v;
    return true;
  };
  // One flag bit per level, then a signed change for the levels flagged. Negative changes work
  // because unsigned addition wraps around.
  auto nonTopo = [&b, &p](int bias) {
    for (int i = 0; i <= p.last; ++i)
      if (b.bit()) p.v[i] += uint32_t(b.varint32()) + uint32_t(bias);
  };
  for (;;) {
    int op = kPathCode.read(b);
    // Tested before the operation is used. If the arguments of an operation run past the end
    // instead, the next turn ends here, since the flag stays set.
    if (b.overflowed()) return Error("chemins de champs tronqués");
    if (op == kFinish) return okStatus();
    bool ok = true;
    switch (op) {
      case kPlusOne:
        p.v[p.last] += 1;
        break;
      case kPlusTwo:
        p.v[p.last] += 2;
        break;
      case kPlusThree:
        p.v[p.last] += 3;
        break;
      case kPlusFour:
        p.v[p.last] += 4;
        break;
      case kPlusN:
        // Steps of 1 to 4 have operations of their own, so the number stored starts from 5.
        p.v[p.last] += uint32_t(b.ubitvarPath()) + 5;
        break;
      case kPushOneLeftDeltaZeroRightZero:
        ok = push(0);
        break;
      case kPushOneLeftDeltaZeroRightNonZero:
        ok = push(uint32_t(b.ubitvarPath()));
        break;
      case kPushOneLeftDeltaOneRightZero:
        p.v[p.last] += 1;
        ok = push(0);
        break;
      case kPushOneLeftDeltaOneRightNonZero:
        p.v[p.last] += 1;
        ok = push(uint32_t(b.ubitvarPath()));
        break;
      case kPushOneLeftDeltaNRightZero:
        p.v[p.last] += uint32_t(b.ubitvarPath());
        ok = push(0);
        break;
      case kPushOneLeftDeltaNRightNonZero:
        // Steps of 0 and 1 on the left and a 0 on the right have their own operations, so the
        // numbers stored start from 2 and 1.
        p.v[p.last] += uint32_t(b.ubitvarPath()) + 2;
        ok = push(uint32_t(b.ubitvarPath()) + 1);
        break;
      case kPushOneLeftDeltaNRightNonZeroPack6Bits:
        // Both numbers in six bits: 2 to 9 on the left, 1 to 8 on the right.
        p.v[p.last] += uint32_t(b.bits(3)) + 2;
        ok = push(uint32_t(b.bits(3)) + 1);
        break;
      case kPushOneLeftDeltaNRightNonZeroPack8Bits:
        p.v[p.last] += uint32_t(b.bits(4)) + 2;
        ok = push(uint32_t(b.bits(4)) + 1);
        break;
      case kPushTwoLeftDeltaZero:
      case kPushTwoLeftDeltaOne:
      case kPushTwoLeftDeltaN:
      case kPushThreeLeftDeltaZero:
      case kPushThreeLeftDeltaOne:
      case kPushThreeLeftDeltaN:
      case kPushTwoPack5LeftDeltaZero:
      case kPushTwoPack5LeftDeltaOne:
      case kPushTwoPack5LeftDeltaN:
      case kPushThreePack5LeftDeltaZero:
      case kPushThreePack5LeftDeltaOne:
      case kPushThreePack5LeftDeltaN: {
        // The twelve operations differ in three ways: two or three pushes, a left step of 0, 1 or
        // n, and pushed values in five bits or of variable width. The left step must be read
        // before the pushed values.
        bool three = op == kPushThreeLeftDeltaZero || op == kPushThreeLeftDeltaOne ||
                     op == kPushThreeLeftDeltaN || op == kPushThreePack5LeftDeltaZero ||
                     op == kPushThreePack5LeftDeltaOne || op == kPushThreePack5LeftDeltaN;
        bool pack5 = op == kPushTwoPack5LeftDeltaZero || op == kPushTwoPack5LeftDeltaOne ||
                     op == kPushTwoPack5LeftDeltaN || op == kPushThreePack5LeftDeltaZero ||
                     op == kPushThreePack5LeftDeltaOne || op == kPushThreePack5LeftDeltaN;
        if (op == kPushTwoLeftDeltaOne || op == kPushThreeLeftDeltaOne ||
            op == kPushTwoPack5LeftDeltaOne || op == kPushThreePack5LeftDeltaOne)
          p.v[p.last] += 1;
        if (op == kPushTwoLeftDeltaN || op == kPushThreeLeftDeltaN ||
            op == kPushTwoPack5LeftDeltaN || op == kPushThreePack5LeftDeltaN)
          p.v[p.last] += uint32_t(b.ubitvar()) + 2;
        for (int i = 0; i < (three ? 3 : 2) && ok; ++i)
          ok = push(int32_t(pack5 ? b.bits(5) : b.ubitvarPath()));
        break;
      }
      case kPushN: {
        // The count comes before the left step in the stream, though it is used after it.
        uint32_t n = b.ubitvar();
        p.v[p.last] += uint32_t(b.ubitvar());
        // Stops at the first push that fails, so a huge count costs at most a few turns.
        for (uint32_t i = 0; i < n && ok; ++i) ok = push(uint32_t(b.ubitvarPath()));
        break;
      }
      case kPushNAndNonTopological: {
        // Changes the existing levels before new ones are added; the pushed values are not subject
        // to it.
        nonTopo(1);
        uint32_t n = b.ubitvar();
        for (uint32_t i = 0; i < n && ok; ++i) ok = push(uint32_t(b.ubitvarPath()));
        break;
      }
      case kPopOnePlusOne:
        ok = pop(1);
        p.v[p.last] += 1;
        break;
      case kPopOnePlusN:
        ok = pop(1);
        p.v[p.last] += uint32_t(b.ubitvarPath()) + 1;
        break;
      case kPopAllButOnePlusOne:
        // Can't fail, as it removes exactly the levels above the first.
        pop(p.last);
        p.v[0] += 1;
        break;
      case kPopAllButOnePlusN:
        pop(p.last);
        p.v[0] += uint32_t(b.ubitvarPath()) + 1;
        break;
      case kPopAllButOnePlusNPack3Bits:
        pop(p.last);
        p.v[0] += uint32_t(b.bits(3)) + 1;
        break;
      case kPopAllButOnePlusNPack6Bits:
        pop(p.last);
        p.v[0] += uint32_t(b.bits(6)) + 1;
        break;
      case kPopNPlusOne:
        ok = pop(b.ubitvarPath());
        p.v[p.last] += 1;
        break;
      case kPopNPlusN:
        ok = pop(b.ubitvarPath());
        p.v[p.last] += uint32_t(b.varint32());
        break;
      case kPopNAndNonTopological:
        ok = pop(b.ubitvarPath());
        if (ok) nonTopo(0);
        break;
      case kNonTopoComplex:
        nonTopo(0);
        break;
      case kNonTopoPenultimatePlusOne:
        if (p.last < 1)
          ok = false;
        else
          p.v[p.last - 1] += 1;
        break;
      case kNonTopoComplexPack4Bits:
        // Four bits minus 7 give a change of -7 to 8 for each level flagged.
        for (int i = 0; i <= p.last; ++i)
          if (b.bit()) p.v[i] += uint32_t(b.bits(4)) - 7u;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return Error("chemin de champ invalide");
    if (paths_.size() >= limits_.maxFieldPaths) return Error("trop de champs dans une entité");
    paths_.push_back(p);
  }
}

// Reads the list of paths, then one value per path, and stores those the class tracks. It sets
// changed when a stored value differs and doesn't clear it, so that one flag can serve for the
// baseline and the packet. The class must have a serializer.
Status EntityDecoder::readFields(BitStream& b, int entity, const Class& c, bool& changed) {
  if (auto s = readPaths(b); !s) return s;
  // A path that stops at a vector or a table carries its number of elements, not an element.
  static constexpr Decoder kCount{Kind::Varint, 0, 0};
  const Serializer& root = serializers_[size_t(c.serializer)];
  for (const Path& p : paths_) {
    // The field the path leads to, and its decoder at that depth.
    const Serializer* s = &root;
    const Decoder* dec = nullptr;
    // Goes down one level at a time. {3, 5} through a pointer is field 5 of the child of field 3;
    // {4, 2, 7} through a table is field 7 of row 2 of field 4. The index i stays within p.last,
    // because it is compared before each step.
    for (int i = 0;;) {
      uint32_t idx = p.v[i];
      if (idx >= s->count) break;
      const Field& f = fields_[fieldRefs_[s->first + idx]];
      if (i == p.last) {
        if (f.shape == Field::Shape::Value || f.shape == Field::Shape::Pointer)
          dec = &f.dec;
        else if (f.shape == Field::Shape::Vector || f.shape == Field::Shape::Table)
          dec = &kCount;
        break;
      }
      ++i;
      if (f.shape == Field::Shape::Array || f.shape == Field::Shape::Vector) {
        // The element's index isn't checked against a size: elements are read past and not stored
        // by index.
        if (i == p.last) dec = &f.dec;
        break;
      }
      if (f.shape == Field::Shape::Value) break;
      if (f.shape == Field::Shape::Table) {
        // A path that ends on a row has no value of its own and leads to the error below.
        if (i == p.last) break;
        // Passes over the row number; the rows share one serializer, so the number doesn't affect
        // the decoding.
        ++i;
      }
      s = &serializers_[size_t(f.child)];
    }
    // Without a decoder the length of the value is unknown, and nothing after it could be read.
    if (!dec) return Error("chemin de champ sans champ");
    // Must happen before the role test: values of untracked classes also have to be consumed.
    uint64_t v = readValue(b, *dec, quantized_);
    if (!c.role) continue;
    // Tracked paths have one or two levels, so comparing the length and at most two positions is
    // enough.
    for (const Tracked& t : c.tracked) {
      if (t.len != p.last + 1 || t.path[0] != p.v[0] || (t.len == 2 && t.path[1] != p.v[1]))
        continue;
      auto set = [&changed](auto& field, auto value) {
        if (field != value) {
          field = value;
          changed = true;
        }
      };
      PlayerControllerState* pc = c.role == 2 && size_t(entity) < controllers_.size()
                                      ? &controllers_[size_t(entity)]
                                      : nullptr;
      switch (t.what) {
        case kWarmup:
          set(rules_.warmup, v != 0);
          break;
        // The cast through int64_t gives negative numbers back their sign.
        case kRoundsPlayed:
          set(rules_.roundsPlayed, int(int64_t(v)));
          break;
        case kRoundEndCount:
          set(rules_.roundEndCount, int(int64_t(v)));
          set(rules_.hasRoundEndCount, true);
          break;
        case kWinReason:
          set(rules_.winReason, int(int64_t(v)));
          break;
        case kWinner:
          set(rules_.winner, int(int64_t(v)));
          break;
        case kTeam:
          if (pc) set(pc->team, int(int64_t(v)));
          break;
        case kSteamId:
          if (pc) set(pc->steamId, v);
          break;
        default:
          break;
      }
    }
  }
  // One test after all values is enough, as the flag stays set. Some tracked values may have been
  // overwritten with zeros by then, but packetEntities returns the error before it tells the sink
  // about this entity.
  if (b.overflowed()) return Error("valeurs de champs tronquées");
  return okStatus();
}

// Handles one message of entity changes. Entities come in rising order of index, with just the
// gaps written down, so a failure on one makes the rest unreadable and ends the call; entities
// already handled have been reported by then.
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
  // Comes before the test for tables, so a message without entities is accepted at any time.
  if (updated == 0) return okStatus();
  if (serializers_.empty() || classes_.empty())
    return Error("entités reçues avant les tables d'envoi");
  if (updated > limits_.maxEntityIndex) return Error("trop d'entités dans un message");
  int classBits = classBits_ ? classBits_ : int(std::floor(std::log2(double(classes_.size())))) + 1;
  // A class of -1 means that no entity is known at that index.
  if (entityClass_.size() < limits_.maxEntityIndex) entityClass_.resize(limits_.maxEntityIndex, -1);
  BitStream b(data);
  // Starts before entity 0: a first gap of 0 gives index 0, and each later gap of 0 gives the next
  // index.
  int64_t index = -1;
  for (uint64_t n = 0; n < updated; ++n) {
    index += int64_t(b.ubitvar()) + 1;
    if (b.overflowed()) return Error("entités tronquées");
    if (index < 0 || uint64_t(index) >= limits_.maxEntityIndex)
      return errorf("entité hors limites ({})", index);
    int entity = int(index);
    // Bit 0 says the entity leaves, and bit 1 then says it is also deleted. Without bit 0, bit 1
    // tells a creation from an update. After a plain leave (1) the class is kept, so a later
    // update can still be decoded.
    uint32_t cmd = b.bits(2);
    if (cmd & 1) {
      if (cmd & 2) {
        if (entity == rulesEntity_) rulesEntity_ = -1;
        entityClass_[size_t(entity)] = -1;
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
      const Class& c = classes_[cls];
      if (c.role == 1) {
        // A new rules entity starts from blank values, so nothing from the one before it remains;
        // the tick has to be set again.
        rules_ = GameRulesState{};
        rules_.tick = tick;
        rulesEntity_ = entity;
      } else if (c.role == 2) {
        if (controllers_.size() <= size_t(entity)) controllers_.resize(size_t(entity) + 1);
        controllers_[size_t(entity)] = PlayerControllerState{entity, 0, 0};
      }
      // The baseline goes first, so that the packet's own fields override it. Classes without a
      // role have no stored values and can do without it, as it is a separate block of bytes that
      // doesn't move the packet's position.
      if (c.role && cls < baselines_.size() && !baselines_[cls].empty()) {
        BitStream base(baselines_[cls]);
        if (auto s = readFields(base, entity, c, changed); !s)
          return s.error().wrap("ligne de base");
      }
      if (auto s = readFields(b, entity, c, changed); !s) return s;
      // A creation is reported even when its values equal the blank ones.
      changed = true;
    } else {
      // With this option two more bits precede the fields of an update; if the lower one is set,
      // no fields follow and the next entity starts right here.
      if (visBits && (b.bits(2) & 1)) continue;
      int32_t cls = entityClass_[size_t(entity)];
      // The fields can't be decoded without the class, which was given when the entity was
      // created.
      if (cls < 0) return errorf("mise à jour d'une entité inconnue ({})", entity);
      if (auto s = readFields(b, entity, classes_[size_t(cls)], changed); !s) return s;
    }
    if (!changed) continue;
    const Class& c = classes_[size_t(entityClass_[size_t(entity)])];
    // Reported once per entity, after all its fields, so the sink doesn't see a half-updated
    // state.
    if (c.role == 1) sink_.onGameRules(rules_);
    if (c.role == 2) sink_.onPlayerController(controllers_[size_t(entity)]);
  }
  return okStatus();
}

}  // namespace brivo::demo
