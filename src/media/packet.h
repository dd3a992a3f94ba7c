#pragma once
// One media message taken from a publisher (OBS): its kind, the timestamp it
// carried, its body and when it arrived. Immutable once built and shared by
// reference between the delay buffer, the highlight ring and the writers.
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace brivo::media {

enum class PacketKind : std::uint8_t { audio = 0, video = 1, metadata = 2 };

struct Packet {
  PacketKind kind = PacketKind::audio;
  std::uint32_t timestamp = 0;                   // RTMP message timestamp as sent (ms)
  SharedBytes payload;                           // whole message body
  std::chrono::steady_clock::time_point recvAt;  // arrival (from the injected clock)
};
using PacketPtr = std::shared_ptr<const Packet>;

}  // namespace brivo::media
