#pragma once
// What a media packet is, from its kind and first payload bytes (byte 0 is
// the FLV tag header byte), and the clamps of the buffer's settings.
#include "media/packet.h"

namespace brivo::relay {

bool isVideoSeqHeader(const media::Packet& p);
bool isAudioSeqHeader(const media::Packet& p);
bool isVideoKeyframe(const media::Packet& p);
// Replay window: below 1 means 10; then clamped to 5..60 s.
int replayWindowSeconds(int configured);
// Progressive catch-up percent: 0 or below means 20; above 100 means 100.
int progressivePercentClamped(int configured);

}  // namespace brivo::relay
