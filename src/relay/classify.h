#pragma once
// What a media packet is, from its kind and first payload bytes (byte 0 is
// the FLV tag header byte), and the clamps of the buffer's settings.
#include <cstdint>

#include "common/bytes.h"
#include "media/packet.h"

namespace brivo::relay {

bool isVideoSeqHeader(const media::Packet& p);
bool isAudioSeqHeader(const media::Packet& p);
bool isVideoKeyframe(const media::Packet& p);
// A picture: a video packet with coded frame data (not a sequence header
// or an end of sequence).
bool isVideoFrame(const media::Packet& p);
// A video frame's composition time offset (presentation minus decoding
// time, ms): AVC/HEVC coded frames, legacy or enhanced header; 0 for
// anything else.
std::int32_t compositionOffset(const media::Packet& p);
std::int32_t videoCompositionOffset(const ByteVec& videoPayload);
// A copy of a video payload whose offset compositionOffset() reads, set to
// `cts`; the payload itself when it carries none.
SharedBytes withCompositionOffset(const SharedBytes& payload, std::int32_t cts);
// Replay window: below 1 means 10; then clamped to 5..60 s.
int replayWindowSeconds(int configured);
// Progressive catch-up percent: 0 or below means 20; above 100 means 100.
int progressivePercentClamped(int configured);

}  // namespace brivo::relay
