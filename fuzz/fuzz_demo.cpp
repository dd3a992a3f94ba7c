// The demo reader and the statistics built on it, on arbitrary bytes, held
// in memory and read in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "demo/history.h"

namespace {

// The file in pieces of a size its first byte chooses.
struct Pieces : brivo::demo::DemoInput {
  explicit Pieces(std::span<const std::uint8_t> d) : d(d), piece(d.empty() ? 1 : 1 + d[0] * 37) {}
  std::span<const std::uint8_t> d;
  size_t piece, at = 0;
  brivo::Result<size_t> read(std::span<std::uint8_t> out) override {
    size_t n = std::min({out.size(), piece, d.size() - at});
    std::copy_n(d.begin() + std::ptrdiff_t(at), n, out.begin());
    at += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  brivo::demo::DemoHistory h;
  brivo::Status s = brivo::demo::parseDemoHistory(bytes, h);
  // Without the final index frame no input parses cleanly to its end.
  if (s && size < 16) __builtin_trap();
  for (size_t i = 0; i < h.rounds.size(); ++i)
    if (h.rounds[i].n != int(i) + 1) __builtin_trap();
  std::string json = brivo::demo::demoHistoryJson(h);
  // Read in pieces, the same file gives the same answer.
  Pieces in(bytes);
  brivo::demo::DemoHistory p;
  brivo::Status ps = brivo::demo::parseDemoHistory(in, p);
  if (bool(ps) != bool(s) || brivo::demo::demoHistoryJson(p) != json) __builtin_trap();
  if (!s && ps.error().message() != s.error().message()) __builtin_trap();
  (void)brivo::demo::demoMapName(bytes);
  return 0;
}
