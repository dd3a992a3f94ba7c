#pragma once
// A parsed filler clip: immutable once built and shared by reference.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "media/packet.h"

namespace brivo {

struct fillerFrame {
  media::PacketKind kind = media::PacketKind::video;  // audio or video
  SharedBytes payload;                                // the FLV tag body
  std::uint32_t tsMs = 0;
};

struct Filler {
  SharedBytes videoSeqHeader;  // may be empty
  SharedBytes audioSeqHeader;  // may be empty
  std::vector<fillerFrame> frames;
  std::uint32_t durationMs = 0;
};
using FillerPtr = std::shared_ptr<const Filler>;

}  // namespace brivo
