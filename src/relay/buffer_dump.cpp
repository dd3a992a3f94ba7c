// Dump: erasing the last seconds held before they air.
#include <algorithm>

#include "relay/buffer.h"
#include "relay/buffer_internal.h"

namespace brivo::relay {

using namespace detail;

bool DelayBuffer::headAtHoleLocked() const {
  return !holes_.empty() && !q_.empty() && q_.front()->recvAt >= holes_.front().from;
}

std::chrono::milliseconds DelayBuffer::dump(Dur n) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (n <= Dur::zero()) return milliseconds(0);
  std::vector<media::PacketPtr> gone;
  milliseconds removed{0};
  {
    std::lock_guard lk(mu_);
    if (closed_) return milliseconds(0);
    const TimePoint now = d_.clock->now();
    // Holes the writer went past are done with.
    while (!holes_.empty() && holes_.front().from <= lastTakenRecv_) holes_.pop_front();
    // n of stream back from now, the holes of earlier dumps not counted: a
    // second dump takes the seconds before the first one's.
    Dur left = n;
    TimePoint pos = now;
    for (auto it = holes_.rbegin(); it != holes_.rend(); ++it) {
      const Dur gap = pos - it->at;
      if (gap >= left) break;
      left -= std::max(gap, Dur::zero());
      pos = std::min(pos, it->from);
    }
    const TimePoint cutoff = pos - left;
    // The queue is in arrival order: what goes is its end.
    while (!q_.empty() && q_.back()->recvAt >= cutoff) {
      bytes_ -= sizeOf(q_.back());
      gone.push_back(std::move(q_.back()));
      q_.pop_back();
    }
    if (gone.empty()) return milliseconds(0);
    // The stream erased starts at the cut-off, or when the dump reached the
    // queue's front, where what aired ended and never before the first
    // packet erased (nothing may have aired yet: OBS began less than the
    // seconds asked ago).
    const TimePoint from =
        q_.empty() ? std::max({cutoff, lastTakenRecv_ + Dur(1), gone.back()->recvAt}) : cutoff;
    Dur erased = now - from;
    TimePoint holeFrom = from;
    while (!holes_.empty() && holes_.back().at >= from) {
      erased -= holes_.back().at - std::max(holes_.back().from, from);
      holeFrom = std::min(holeFrom, holes_.back().from);
      holes_.pop_back();
    }
    holes_.push_back({holeFrom, now});
    removed = duration_cast<milliseconds>(std::max(erased, Dur::zero()));
    // Nothing of it may show later: the highlights ring forgets it too.
    if (d_.ring) d_.ring->erase(gone);
    // The writer may be parked until a head that is now gone.
    delayChanged_ = true;
  }
  cond_.notify_all();
  // `gone` is freed here, outside the lock.
  return removed;
}

}  // namespace brivo::relay
