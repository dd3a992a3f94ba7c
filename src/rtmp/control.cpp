#include "rtmp/control.h"

#include <algorithm>

namespace brivo::rtmp {

void ControlLayer::setChunkSize(std::uint32_t size, ByteVec& out) {
  size = std::clamp<std::uint32_t>(size, 1, kMaxChunkSize);
  writeControl(kSetChunkSize, u32Body(size), out);
  writer_.setChunkSize(size);
}

Status ControlLayer::control(const Message& m, ByteVec& out) {
  switch (m.typeId) {
    case kWindowAckSize: {
      auto v = parseU32(spanOf(m.payload));
      if (!v) return v.error();
      peerWindow_ = *v;
      return okStatus();
    }
    case kUserControl: {
      auto u = parseUserControl(spanOf(m.payload));
      if (!u) return u.error();
      if (u->event == kPingRequest)
        writeControl(kUserControl, userControlBody(kPingResponse, u->value), out);
      return okStatus();
    }
    default:  // Set Chunk Size and Abort were applied by the reader
      return okStatus();
  }
}

void ControlLayer::acknowledgeIfDue(ByteVec& out) {
  if (peerWindow_ == 0 || bytesIn_ - lastAck_ < peerWindow_) return;
  lastAck_ = bytesIn_;
  // The sequence number wraps at 4 GiB, as the field does.
  writeControl(kAck, u32Body(static_cast<std::uint32_t>(bytesIn_)), out);
}

std::size_t ControlLayer::bytesWorthWaitingFor() const {
  if (!pending_.empty()) return 1;
  std::uint64_t due = reader_.bytesDue();
  // A message header is 12 bytes at most, and media has a body: a smaller
  // read would rarely complete anything (a late tiny message waits for the
  // next one: a publisher awaits no answer by then).
  constexpr std::uint64_t kHeaderAndBodyStart = 12 + 1;
  if (due == 0) due = kHeaderAndBodyStart;
  if (peerWindow_ > 0) {
    const std::uint64_t sinceAck = bytesIn_ - lastAck_;
    due = std::min<std::uint64_t>(due, sinceAck < peerWindow_ ? peerWindow_ - sinceAck : 1);
  }
  return static_cast<std::size_t>(due);
}

}  // namespace brivo::rtmp
