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

bool isVideoFrame(const media::Packet& p) {
  if (p.kind != media::PacketKind::video || !p.payload || p.payload->empty()) return false;
  const auto& b = *p.payload;
  if (b[0] & 0x80) {  // enhanced header: coded frames, with or without an offset
    const int pktType = b[0] & 0x0F;
    return pktType == 1 || pktType == 3;
  }
  const int codec = b[0] & 0x0F;
  if (codec != 7 && codec != 12) return true;  // no packet type: every tag is a picture
  return b.size() >= 2 && b[1] == 1;
}

namespace {

// Where the 24-bit composition offset sits in a video payload; 0 when it has none.
std::size_t ctsOffsetAt(const ByteVec& b) {
  if (b.empty()) return 0;
  if (b[0] & 0x80) {  // enhanced header: packet type 1 (coded frames) of avc1 / hvc1
    if ((b[0] & 0x0F) != 1 || b.size() < 8) return 0;
    const bool avc = b[1] == 'a' && b[2] == 'v' && b[3] == 'c' && b[4] == '1';
    const bool hevc = b[1] == 'h' && b[2] == 'v' && b[3] == 'c' && b[4] == '1';
    return avc || hevc ? 5 : 0;
  }
  const int codec = b[0] & 0x0F;  // AVC (7) or HEVC (12) NALU packet
  if ((codec != 7 && codec != 12) || b.size() < 5 || b[1] != 1) return 0;
  return 2;
}

}  // namespace

std::int32_t compositionOffset(const media::Packet& p) {
  if (p.kind != media::PacketKind::video || !p.payload) return 0;
  return videoCompositionOffset(*p.payload);
}

std::int32_t videoCompositionOffset(const ByteVec& b) {
  const std::size_t at = ctsOffsetAt(b);
  if (!at) return 0;
  std::int32_t v = (std::int32_t(b[at]) << 16) | (std::int32_t(b[at + 1]) << 8) | b[at + 2];
  if (v & 0x800000) v -= 0x1000000;  // signed 24 bits
  return v;
}

SharedBytes withCompositionOffset(const SharedBytes& payload, std::int32_t cts) {
  if (!payload) return payload;
  const std::size_t at = ctsOffsetAt(*payload);
  if (!at) return payload;
  ByteVec v(*payload);
  const auto u = static_cast<std::uint32_t>(cts) & 0xFFFFFF;
  v[at] = static_cast<std::uint8_t>(u >> 16);
  v[at + 1] = static_cast<std::uint8_t>(u >> 8);
  v[at + 2] = static_cast<std::uint8_t>(u);
  return makeShared(std::move(v));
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
