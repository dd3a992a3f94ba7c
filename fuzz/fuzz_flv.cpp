// Feeds arbitrary bytes to the FLV reader: it must never read out of bounds,
// and every frame it returns must be a slice of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/flv.h"
#include "relay/filler_clip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto f = brivo::relay::parseFLV(in);
  if (f.ok()) {
    size_t total = 0;
    for (const auto& fr : f->frames) total += fr.payload ? fr.payload->size() : 0;
    if (f->frames.empty() || total > size) std::abort();
  }
  // The tag walk alone, as a writer would re-emit it.
  brivo::media::FlvTagReader rd(in);
  if (rd.start().ok()) {
    brivo::ByteVec out;
    brivo::media::appendFlvHeader(out);
    brivo::media::FlvTag tag;
    while (rd.next(tag)) brivo::media::appendFlvTag(out, tag.type, tag.timestamp, tag.body);
    if (out.size() > size + 13 + 4) std::abort();
  }
  return 0;
}
