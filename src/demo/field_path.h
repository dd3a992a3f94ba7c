#pragma once
// Field paths: where, in an entity's class, each value of an update lies.
// An update lists its paths first, each one a few Huffman-coded operations
// away from the one before, then the values in the same order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.h"

namespace brivo::demo {

class BitStream;

// Indices down the class's fields and their serializers: v[0] .. v[last].
struct FieldPath {
  uint32_t v[7];  // wraps: the walk rejects what is out of range
  uint8_t last;
};

// Reads the paths of one entity update, up to the operation that ends them,
// into out (emptied first); more than maxPaths is an error.
Status readFieldPaths(BitStream& b, std::vector<FieldPath>& out, size_t maxPaths);

}  // namespace brivo::demo
