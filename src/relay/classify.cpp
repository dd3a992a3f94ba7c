// Packet classification on kind and first payload bytes, and the setting clamps.
#include "relay/classify.h"

#include <algorithm>

namespace brivo::relay {

bool isVideoSeqHeader(const media::Packet& p) {
  if (p.kind != media::PacketKind::video || !p.payload || p.payload->size() < 2) return false;
  const auto& b = *p.payload;
  if ((b[0] & 0x80) != 0 && (b[0] & 0x0F) == 0) return true;  // enhanced RTMP, sequence start
  return b[0] == 0x17 && b[1] == 0;                           // AVC keyframe, sequence header
}

bool isAudioSeqHeader(const media::Packet& p) {
  if (p.kind != media::PacketKind::audio || !p.payload || p.payload->size() < 2) return false;
  const auto& b = *p.payload;
  return (b[0] >> 4) == 10 && b[1] == 0;
}

bool isVideoKeyframe(const media::Packet& p) {
  if (p.kind != media::PacketKind::video || !p.payload || p.payload->empty()) return false;
  const auto& b = *p.payload;
  if (b[0] & 0x80) {  // enhanced header: frame type and packet type
    int frameType = (b[0] >> 4) & 7;
    int pktType = b[0] & 0x0F;
    return frameType == 1 && (pktType == 1 || pktType == 3);
  }
  if ((b[0] >> 4) != 1) return false;
  if ((b[0] & 0x0F) != 7) return true;
  return b.size() >= 2 && b[1] == 1;
}

int replayWindowSeconds(int configured) {
  int s = configured < 1 ? 10 : configured;
  return std::clamp(s, 5, 60);
}

int progressivePercentClamped(int configured) {
  if (configured <= 0) return 20;
  return std::min(configured, 100);
}

}  // namespace brivo::relay
