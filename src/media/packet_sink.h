#pragma once
// Where a copy of published packets goes: the relay's delay buffer pushes
// each packet OBS publishes into it (the highlights ring keeps the last
// minutes).
#include <span>

#include "media/packet.h"

namespace brivo::media {

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Called with the pushing side's lock held: short, never blocking.
  virtual void push(const PacketPtr& p) = 0;
  // The packets given are erased from the copy (a dump: they must never be
  // shown); any it no longer holds are skipped. Same locking as push.
  virtual void erase(std::span<const PacketPtr> ps) = 0;
};

}  // namespace brivo::media
