#pragma once
// Raw Snappy block decompression (no framing), as used by the game's demo
// files for their compressed frames and string tables.
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace brivo::demo {

// The largest output a Snappy block may claim for a given input: a 3-byte
// copy yields at most 64 bytes, so anything beyond this bound is a lie.
inline size_t snappyOutputBound(size_t compressed) { return compressed * 22 + 64; }

// Decompresses one block into out (replaced). Fails on a malformed block, a
// declared length above the bound or above maxOut.
Status snappyUncompress(std::span<const uint8_t> in, std::string& out, size_t maxOut);

}  // namespace brivo::demo
