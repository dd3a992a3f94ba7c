#pragma once
// An immutable byte buffer shared by reference: a media payload received from
// OBS is kept once and handed on (delay buffer, highlight ring, socket writes)
// without copies.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brivo {

using ByteVec = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const ByteVec>;

inline SharedBytes makeShared(ByteVec v) { return std::make_shared<const ByteVec>(std::move(v)); }
inline std::span<const std::uint8_t> spanOf(const SharedBytes& b) {
  return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
}

}  // namespace brivo
