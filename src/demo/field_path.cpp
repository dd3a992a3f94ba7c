/*
 * Decodes the list of field paths that precedes an entity's values. Each path is sent as an edit
 * of the one before: a Huffman code names the operation, and any operands follow it in the stream.
 * PathCode rebuilds the Huffman tree from the weights and adds a lookup table for short codes;
 * readFieldPaths keeps one working path, applies each operation to it and copies the result out
 * until the finish operation. The tie-breaking in the tree, the order of the operations and the
 * order in which operands are read are all part of the format.
 */
#include "demo/field_path.h"

#include <array>

#include "demo/bitreader.h"

namespace brivo::demo {

namespace {

// Field path operations, in the order of their Huffman weights below.
enum PathOp : uint8_t {
  // An operation's position is its leaf id in the tree and its index in kOpWeights, so moving one
  // changes the codes.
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
  // 40 leaves take 39 merges, so one slot stays unused. Leaves run from -1 for kPlusOne to -40 for
  // kFinish, which leaves 0 free as a node index.
  std::array<std::array<int16_t, 2>, kOpCount> next{};
  int16_t root = 0;

  constexpr PathCode() {
    // Merge the two lightest subtrees until one is left; among equal
    // weights the one with the larger id goes first (leaves are ids 0..39,
    // merged nodes get 40, 41...). Absent operations weigh 1.
    struct Item {
      uint32_t weight = 0;
      int id = 0;
      int16_t ref = 0;  // leaf: -1 - op; node: its index
    };
    std::array<Item, kOpCount> items{};
    size_t count = 0;
    for (int op = 0; op < kOpCount; ++op)
      items[count++] = {kOpWeights[size_t(op)] ? kOpWeights[size_t(op)] : 1u, op, int16_t(-1 - op)};
    int nextId = kOpCount;
    int16_t nodes = 0;
    // Removes and returns the next item to merge. The last item fills the hole; this disorder does
    // no harm because ties are settled by id, not by position.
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
      Item a = takeLightest();
      Item b = takeLightest();
      // The item taken first gets bit 0, the second bit 1. The first merge takes operations 35 and
      // 34, both of weight 1, so node 0 is {-36, -35}, with weight 2 and id 40.
      next[size_t(nodes)] = {a.ref, b.ref};
      items[count++] = {a.weight + b.weight, nextId++, nodes};
      ++nodes;
    }
    root = items[0].ref;
    // Must come last, as it walks the finished tree from root.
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

  // Follows the tree for each possible byte, lowest bit first as BitStream delivers them. A short
  // code fills all the entries that begin with it: kPlusOne has the one-bit code 0 and so takes
  // the 128 even values.
  constexpr void fillTable() {
    for (uint32_t v = 0; v < table.size(); ++v) {
      int16_t n = root;
      uint8_t len = 0;
      while (len < kPeek) {
        n = next[size_t(n)][(v >> len) & 1];
        ++len;
        if (n < 0) break;
      }
      // A length of 0 marks an unfinished code, since a finished one has at least one bit.
      table[v] = n < 0 ? Entry{n, len} : Entry{n, 0};
    }
  }

  // Returns the next operation and consumes its code only, leaving the stream at the operands.
  int read(BitStream& b) const {
    int16_t n = root;
    // peek gives zeros past the end, which could pass for a code. With fewer than 8 bits left, the
    // codes are read bit by bit instead, so that running out sets the overflow flag.
    if (b.remainingBits() >= size_t(kPeek)) {
      const Entry& e = table[b.peek(kPeek)];
      if (e.len) {
        b.skip(e.len);
        return -1 - e.ref;
      }
      // The code is longer than the table covers: its first 8 bits are used up and the walk goes
      // on from the node they lead to.
      b.skip(kPeek);
      n = e.ref;
    } else if (n < 0) {
      return -1 - n;
    }
    for (int depth = 0; depth < 64; ++depth) {
      n = next[size_t(n)][b.bit() ? 1 : 0];
      if (n < 0) return -1 - n;
    }
    return kFinish;
  }
};

// Built at compile time, so reading needs no setup and no locking.
constexpr PathCode kPathCode{};

}  // namespace

// The working path p carries over from one operation to the next, so each path depends on all
// those before it in the list. On an error, out may hold the paths decoded so far.
Status readFieldPaths(BitStream& b, std::vector<FieldPath>& out, size_t maxPaths) {
  out.clear();
  // The first index starts one below 0 and wraps: kPlusOne first gives field 0, kPlusTwo field 1.
  FieldPath p{{~0u, 0, 0, 0, 0, 0, 0}, 0};
  // Refuses to drop the first index, so a path has at least one.
  auto pop = [&p](uint32_t n) {
    if (n > p.last) return false;
    for (uint32_t i = 0; i < n; ++i) p.v[p.last--] = 0;
    return true;
  };
  auto push = [&p](uint32_t v) {
    // last is at most 6, which makes seven indices, the size of v.
    if (p.last >= 6) return false;
    p.v[++p.last] = v;
    return true;
  };
  // Gives each index present a flag bit and, when it is set, a signed change plus bias. Unsigned
  // wrap-around handles negative changes: 5 plus -2 gives 3.
  auto nonTopo = [&b, &p](int bias) {
    for (int i = 0; i <= p.last; ++i)
      if (b.bit()) p.v[i] += uint32_t(b.varint32()) + uint32_t(bias);
  };
  for (;;) {
    int op = kPathCode.read(b);
    // Tested before kFinish, so that data running out is not taken for the end of the list.
    // Operands cut short are also caught here, on the next round.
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
        // Steps of 1 to 4 have their own operations, so an operand of 0 means 5.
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
        // No offset is added here, unlike the 2 in the operations below.
        p.v[p.last] += uint32_t(b.ubitvarPath());
        ok = push(0);
        break;
      case kPushOneLeftDeltaNRightNonZero:
        p.v[p.last] += uint32_t(b.ubitvarPath()) + 2;
        ok = push(uint32_t(b.ubitvarPath()) + 1);
        break;
      case kPushOneLeftDeltaNRightNonZeroPack6Bits:
        // Two operands of 3 bits: the current index moves by 2 to 9 and the pushed one is 1 to 8.
        p.v[p.last] += uint32_t(b.bits(3)) + 2;
        ok = push(uint32_t(b.bits(3)) + 1);
        break;
      case kPushOneLeftDeltaNRightNonZeroPack8Bits:
        // The same with 4 bits each: 2 to 17, then 1 to 16.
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
        // These twelve operations combine three choices: two or three pushes, operands of 5 bits
        // or of variable width, and a change of 0, 1 or N to the current index. That change comes
        // before the pushes, which move last.
        bool three = op == kPushThreeLeftDeltaZero || op == kPushThreeLeftDeltaOne ||
                     op == kPushThreeLeftDeltaN || op == kPushThreePack5LeftDeltaZero ||
                     op == kPushThreePack5LeftDeltaOne || op == kPushThreePack5LeftDeltaN;
        bool pack5 = op == kPushTwoPack5LeftDeltaZero || op == kPushTwoPack5LeftDeltaOne ||
                     op == kPushTwoPack5LeftDeltaN || op == kPushThreePack5LeftDeltaZero ||
                     op == kPushThreePack5LeftDeltaOne || op == kPushThreePack5LeftDeltaN;
        if (op == kPushTwoLeftDeltaOne || op == kPushThreeLeftDeltaOne ||
            op == kPushTwoPack5LeftDeltaOne || op == kPushThreePack5LeftDeltaOne)
          p.v[p.last] += 1;
        // This N is read with ubitvar, not with ubitvarPath as for the single pushes; the two
        // encodings take different numbers of bits.
        if (op == kPushTwoLeftDeltaN || op == kPushThreeLeftDeltaN ||
            op == kPushTwoPack5LeftDeltaN || op == kPushThreePack5LeftDeltaN)
          p.v[p.last] += uint32_t(b.ubitvar()) + 2;
        for (int i = 0; i < (three ? 3 : 2) && ok; ++i)
          ok = push(int32_t(pack5 ? b.bits(5) : b.ubitvarPath()));
        break;
      }
      case kPushN: {
        // The push count comes before the change to the current index in the stream. A huge count
        // costs little, as the loop stops at the first push that does not fit.
        uint32_t n = b.ubitvar();
        p.v[p.last] += uint32_t(b.ubitvar());
        for (uint32_t i = 0; i < n && ok; ++i) ok = push(uint32_t(b.ubitvarPath()));
        break;
      }
      case kPushNAndNonTopological: {
        // Done before the pushes, so the flag bits cover only the indices already there.
        nonTopo(1);
        uint32_t n = b.ubitvar();
        for (uint32_t i = 0; i < n && ok; ++i) ok = push(uint32_t(b.ubitvarPath()));
        break;
      }
      case kPopOnePlusOne:
        // After a refused pop the path is still edited, but the check below returns before it is
        // stored.
        ok = pop(1);
        p.v[p.last] += 1;
        break;
      case kPopOnePlusN:
        ok = pop(1);
        p.v[p.last] += uint32_t(b.ubitvarPath()) + 1;
        break;
      case kPopAllButOnePlusOne:
        // Popping last entries leaves just the first index and cannot be refused.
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
        // The change is signed here, so the index may also go back.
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
        // A path of one index has no parent index to move.
        if (p.last < 1)
          ok = false;
        else
          p.v[p.last - 1] += 1;
        break;
      // Four bits less 7 give a change of -7 to 8 for each flagged index.
      case kNonTopoComplexPack4Bits:
        for (int i = 0; i <= p.last; ++i)
          if (b.bit()) p.v[i] += uint32_t(b.bits(4)) - 7u;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return Error("chemin de champ invalide");
    // Checked before storing, so out holds at most maxPaths paths, however long the data runs.
    if (out.size() >= maxPaths) return Error("trop de champs dans une entité");
    out.push_back(p);
  }
}

}  // namespace brivo::demo
