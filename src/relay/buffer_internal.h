#pragma once
// Constants and small helpers shared by the delay buffer's source files.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "media/packet.h"

namespace brivo::relay::detail {

using namespace std::chrono_literals;

// The head is this much overdue (strictly) before a jump cut drops to a keyframe.
inline constexpr auto kJumpCutThreshold = 1500ms;
// A wait longer than this (strictly) is filled with the filler or a replay.
inline constexpr auto kFillerThreshold = 1s;
// The longest the writer sleeps at a time while it has something to watch.
inline constexpr auto kIdleSleep = 50ms;
// Between the last timestamp sent and the first one after a switch.
inline constexpr std::int64_t kSwitchGapMs = 16;
// Between two packets that aired one after the other, a timestamp step
// larger than this (strictly) is a gap in what aired (see replayTimes).
inline constexpr std::int64_t kReplayGapMs = 500;

inline std::size_t sizeOf(const media::PacketPtr& p) {
  return p && p->payload ? p->payload->size() : 0;
}
inline bool hasBytes(const SharedBytes& b) { return b && !b->empty(); }

}  // namespace brivo::relay::detail
