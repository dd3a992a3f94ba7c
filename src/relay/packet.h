#pragma once
// One media message taken from OBS, and a parsed filler clip. Both are
// immutable once built and shared by reference.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"

namespace brivo {

enum class pktKind : std::uint8_t { audio = 0, video = 1, metadata = 2 };

struct packet {
  pktKind kind = pktKind::audio;
  std::uint32_t timestamp = 0;   // RTMP message timestamp as OBS sent it (ms)
  SharedBytes payload;           // whole message body
  std::chrono::steady_clock::time_point recvAt;  // arrival (from the injected clock)
};
using PacketPtr = std::shared_ptr<const packet>;

struct fillerFrame {
  pktKind kind = pktKind::video;  // audio or video
  SharedBytes payload;            // the FLV tag body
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
