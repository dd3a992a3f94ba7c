#pragma once
// The highlights ring: the last two minutes of what OBS publishes, fed by the
// delay buffer before any delay, from which a play's window is cut.
//
// The buffer pushes with its own lock held (buffer lock, then ours); a
// snapshot takes only ours. Both hold it for one walk over the ring.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "highlights/frame_rate.h"
#include "media/packet.h"
#include "media/packet_sink.h"

namespace brivo::highlights {

using TimePoint = std::chrono::steady_clock::time_point;

struct RingLimits {
  std::chrono::nanoseconds age = std::chrono::seconds(120);
  std::size_t bytes = 314572800;  // 300 MiB
};

// A capture window: packets from a keyframe on, with the headers that decode
// them. The packets are shared, never copied.
struct RingSnapshot {
  std::vector<media::PacketPtr> packets;
  SharedBytes videoHeader;
  SharedBytes audioHeader;
  // OBS's onMetaData framerate for this stream, else the packets'
  // timestamps' rate; none when neither tells.
  std::optional<FrameRate> frameRate;
};

class PacketRing : public media::PacketSink {
 public:
  explicit PacketRing(RingLimits limits = {}) : limits_(limits) {}

  // Keeps audio and video, trimmed to the limits (of metadata, only the
  // stream's frame rate is kept); never
  // drops its last packet. A sequence header arriving after media, or a
  // video timestamp that goes back, starts a new stream: the ring is emptied
  // first so a window never mixes two timestamp bases or two sets of headers.
  void push(const media::PacketPtr& p) override;
  // Erases these packets (a dump), newest first as a dump removes them.
  void erase(std::span<const media::PacketPtr> ps) override;

  // From the last keyframe received at or before `from` (else the first
  // keyframe the ring has) to the last packet received at or before `to`.
  // Empty when no keyframe qualifies.
  RingSnapshot snapshot(TimePoint from, TimePoint to) const;

  // Observers.
  std::size_t bytes() const;
  std::size_t packets() const;
  std::uint64_t resets() const;

 private:
  void clearLocked();
  RingSnapshot window(TimePoint from, TimePoint to) const;  // without the timestamps' rate

  const RingLimits limits_;
  mutable std::mutex mu_;  // guards every field below
  std::deque<media::PacketPtr> q_;
  std::size_t bytes_ = 0;
  SharedBytes vSeq_;
  SharedBytes aSeq_;
  bool mediaSinceHeader_ = false;  // a non-header packet came after the last header
  bool haveVideoTs_ = false;
  std::uint32_t lastVideoTs_ = 0;
  std::uint64_t resets_ = 0;
  std::optional<double> metaRate_;  // the framerate of the stream's onMetaData
  bool metaAfterMedia_ = false;     // that metadata came after the last media packet
};

}  // namespace brivo::highlights
