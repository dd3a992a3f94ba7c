// Decodes arbitrary bytes as AMF0 values: no crash, no unbounded allocation,
// and whatever decodes re-encodes to bytes that decode to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtmp/amf0.h"

using namespace brivo;
using namespace brivo::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto values = amf0::decodeAll(std::span<const std::uint8_t>(data, size));
  if (!values.ok()) return 0;
  ByteVec out;
  for (const auto& v : *values) amf0::encode(v, out);
  auto again = amf0::decodeAll(out);
  if (!again.ok() || *again != *values) std::abort();
  return 0;
}
