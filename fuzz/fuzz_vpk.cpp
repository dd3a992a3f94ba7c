// Valve pak directories and the overview files inside them, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "hud/overview.h"
#include "hud/vpk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto dir = brivo::hud::parseVpkDirectory(in);
  if (!dir) return 0;
  const auto& h = dir->header;
  // An accepted directory lies within the bytes given, and so does every
  // entry's preload.
  if (h.dataStart() > size) __builtin_trap();
  for (const auto& e : dir->entries) {
    if (e.preloadAt < h.headerSize || e.preloadAt + e.preloadSize > h.dataStart()) __builtin_trap();
    if (e.path.empty()) __builtin_trap();
    // Entries whose rest is in the data section are read from the input
    // itself, as the reader does from the file.
    std::span<const std::uint8_t> rest;
    if (e.archive == brivo::hud::kVpkInDirectory && e.offset <= size - h.dataStart() &&
        e.length <= size - h.dataStart() - e.offset)
      rest = in.subspan(h.dataStart() + e.offset, e.length);
    else if (e.length != 0)
      continue;
    auto bytes = brivo::hud::vpkEntryBytes(e, in, rest);
    if (!bytes) __builtin_trap();
    if (bytes->size() != e.size()) __builtin_trap();
    if (auto ov = brivo::hud::parseOverview(*bytes); ov && !(ov->scale > 0)) __builtin_trap();
  }
  return 0;
}
