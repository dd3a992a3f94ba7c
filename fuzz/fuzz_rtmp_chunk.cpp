// Feeds arbitrary bytes to the chunk reader, whole and in pieces: it must
// never crash, never hand out a message above the cap, and must read the
// same messages whatever the piece sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rtmp/chunk.h"

using namespace brivo;
using namespace brivo::rtmp;

namespace {

struct Outcome {
  std::vector<Message> msgs;
  bool failed = false;
};

Outcome run(std::span<const std::uint8_t> in, size_t step) {
  ChunkReader r(ChunkLimits{.maxMessageSize = 1 << 20, .maxChunkStreams = 8});
  Outcome o;
  ByteVec pending;
  for (size_t pos = 0; pos < in.size(); pos += step) {
    auto piece = in.subspan(pos, std::min(step, in.size() - pos));
    pending.insert(pending.end(), piece.begin(), piece.end());
    auto used = r.feed(pending, o.msgs);
    if (!used.ok()) {
      o.failed = true;
      return o;
    }
    if (*used > pending.size()) std::abort();
    pending.erase(pending.begin(), pending.begin() + *used);
    if (pending.size() > 18) std::abort();  // only a partial header may be left
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  Outcome whole = run(in, size ? size : 1);
  Outcome bytes = run(in, 1 + (size % 7));
  for (const auto& m : whole.msgs)
    if (!m.payload || m.payload->size() > (1u << 20)) std::abort();
  if (whole.failed != bytes.failed) std::abort();
  if (!whole.failed) {
    if (whole.msgs.size() != bytes.msgs.size()) std::abort();
    for (size_t i = 0; i < whole.msgs.size(); ++i)
      if (*whole.msgs[i].payload != *bytes.msgs[i].payload ||
          whole.msgs[i].timestamp != bytes.msgs[i].timestamp)
        std::abort();
  }
  return 0;
}
