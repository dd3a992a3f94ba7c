#include "highlights/ring.h"

#include <unordered_set>

#include "relay/classify.h"

namespace brivo::highlights {

namespace {
std::size_t sizeOf(const media::PacketPtr& p) { return p->payload ? p->payload->size() : 0; }
// How far a video timestamp may step back before it is taken as a new base
// (B-frames reorder only decode order, but stay generous).
constexpr std::int32_t kBackStepMs = 1000;
}  // namespace

void PacketRing::clearLocked() {
  q_.clear();
  bytes_ = 0;
  vSeq_.reset();
  aSeq_.reset();
  mediaSinceHeader_ = false;
  haveVideoTs_ = false;
  // Metadata sent ahead of the new stream's headers is that stream's.
  if (!metaAfterMedia_) metaRate_.reset();
  ++resets_;
}

void PacketRing::push(const media::PacketPtr& p) {
  if (!p) return;
  if (p->kind == media::PacketKind::metadata) {
    // Decoded before the lock: a few hundred bytes once per publish.
    const auto rate = p->payload ? metadataFrameRate(*p->payload) : std::nullopt;
    std::lock_guard lk(mu_);
    metaRate_ = rate;
    metaAfterMedia_ = true;
    return;
  }
  std::lock_guard lk(mu_);
  const bool vHeader = relay::isVideoSeqHeader(*p);
  const bool aHeader = relay::isAudioSeqHeader(*p);
  if (vHeader || aHeader) {
    // OBS sends its headers once, before any media: headers after media mean
    // a new publish or a new encoder setup.
    if (mediaSinceHeader_ && !q_.empty()) clearLocked();
    if (vHeader) vSeq_ = p->payload;
    if (aHeader) aSeq_ = p->payload;
  } else {
    if (p->kind == media::PacketKind::video) {
      if (haveVideoTs_ && static_cast<std::int32_t>(p->timestamp - lastVideoTs_) < -kBackStepMs) {
        // Same headers, new timestamp base: keep the headers, drop the media.
        SharedBytes v = vSeq_, a = aSeq_;
        clearLocked();
        vSeq_ = std::move(v);
        aSeq_ = std::move(a);
      }
      haveVideoTs_ = true;
      lastVideoTs_ = p->timestamp;
    }
    mediaSinceHeader_ = true;
    metaAfterMedia_ = false;
  }
  q_.push_back(p);
  bytes_ += sizeOf(p);
  const TimePoint cutoff = p->recvAt - limits_.age;
  while (q_.size() > 1 && (q_.front()->recvAt < cutoff || bytes_ > limits_.bytes)) {
    bytes_ -= sizeOf(q_.front());
    q_.pop_front();
  }
}

void PacketRing::erase(std::span<const media::PacketPtr> ps) {
  if (ps.empty()) return;
  std::unordered_set<const media::Packet*> gone;
  for (const auto& p : ps)
    if (p) gone.insert(p.get());
  std::lock_guard lk(mu_);
  // A dump takes the newest packets: they sit at the back.
  std::size_t left = gone.size();
  for (std::size_t i = q_.size(); i-- > 0 && left > 0;) {
    if (!gone.contains(q_[i].get())) continue;
    bytes_ -= sizeOf(q_[i]);
    q_.erase(q_.begin() + static_cast<std::ptrdiff_t>(i));
    --left;
  }
}

RingSnapshot PacketRing::snapshot(TimePoint from, TimePoint to) const {
  RingSnapshot s = window(from, to);
  if (s.packets.empty()) return s;
  if (s.frameRate) return s;
  if (auto f = timestampFrameRate(s.packets)) s.frameRate = snapFrameRate(*f);
  return s;
}

RingSnapshot PacketRing::window(TimePoint from, TimePoint to) const {
  std::lock_guard lk(mu_);
  RingSnapshot s;
  if (metaRate_) s.frameRate = snapFrameRate(*metaRate_);
  s.videoHeader = vSeq_;
  s.audioHeader = aSeq_;
  std::size_t start = q_.size();
  std::size_t end = 0;  // one past the last packet not after `to`
  for (std::size_t i = 0; i < q_.size() && q_[i]->recvAt <= to; ++i) {
    end = i + 1;
    const auto& p = *q_[i];
    if (p.recvAt <= from && relay::isVideoKeyframe(p) && !relay::isVideoSeqHeader(p)) start = i;
  }
  if (start == q_.size()) {
    for (std::size_t i = 0; i < end; ++i)
      if (relay::isVideoKeyframe(*q_[i]) && !relay::isVideoSeqHeader(*q_[i])) {
        start = i;
        break;
      }
  }
  if (start >= end) return s;
  s.packets.assign(q_.begin() + static_cast<std::ptrdiff_t>(start),
                   q_.begin() + static_cast<std::ptrdiff_t>(end));
  return s;
}

std::size_t PacketRing::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}
std::size_t PacketRing::packets() const {
  std::lock_guard lk(mu_);
  return q_.size();
}
std::uint64_t PacketRing::resets() const {
  std::lock_guard lk(mu_);
  return resets_;
}

}  // namespace brivo::highlights
