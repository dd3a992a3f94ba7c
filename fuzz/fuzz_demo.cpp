// The demo reader and the statistics built on it, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "demo/history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  brivo::demo::DemoHistory h;
  brivo::Status s = brivo::demo::parseDemoHistory(bytes, h);
  // Without the final index frame no input parses cleanly to its end.
  if (s && size < 16) __builtin_trap();
  for (size_t i = 0; i < h.rounds.size(); ++i)
    if (h.rounds[i].n != int(i) + 1) __builtin_trap();
  (void)brivo::demo::demoMapName(bytes);
  (void)brivo::demo::demoHistoryJson(h);
  return 0;
}
