// Output timeline maths: the applied delay ramp, speed changes and the
// output timestamp of each live packet; the writes themselves.
#include <cmath>

#include "relay/buffer.h"
#include "relay/buffer_internal.h"

namespace brivo::relay {

using namespace std::chrono_literals;

using namespace detail;

void DelayBuffer::rampDelay(TimePoint now, Dur target) {
  rampDelayTo(now, target);
  effDelayNs_.store(effDelay_.count(), std::memory_order_relaxed);
}

void DelayBuffer::rampDelayTo(TimePoint now, Dur target) {
  if (!haveTick_) {
    haveTick_ = true;
    lastTick_ = now;
    effDelay_ = target;
    setSpeed(1);
    return;
  }
  const Dur dt = now - lastTick_;
  lastTick_ = now;
  if (target > effDelay_) {
    effDelay_ = target;
    setSpeed(1);
    return;
  }
  if (target == effDelay_) {
    setSpeed(1);
    return;
  }
  const BufferSettings s = settings();
  if (s.transitionDown == "progressive") {
    const double sp = 1.0 + progressivePercentClamped(s.progressivePercent) / 100.0;
    setSpeed(sp);
    effDelay_ -= Dur(static_cast<std::int64_t>(static_cast<double>(dt.count()) * (sp - 1.0)));
    if (effDelay_ > target) return;
    effDelay_ = target;
    setSpeed(1);
    return;
  }
  effDelay_ = target;
  setSpeed(1);
}

void DelayBuffer::setSpeed(double s) {
  if (s == speed_) return;
  if (started_) {
    srcRef_ = lastSentSrc_;
    outRef_ = outMs_;
  }
  speed_ = s;
}

std::int64_t DelayBuffer::liveTimestamp(const media::Packet& p) {
  const std::int64_t t = p.timestamp;
  if (!started_) {
    srcRef_ = t;
    // The very first packet of a publish goes out at 0; when a filler or a
    // replay already ran, the timeline goes on from there instead of going
    // back to 0.
    outRef_ = sentAny_ ? outMaxMs_ + kSwitchGapMs : 0;
    if (speed_ == 0) speed_ = 1;
    started_ = true;
    liveDiscontinuity_ = false;
  } else if (liveDiscontinuity_) {
    srcRef_ = t;
    outRef_ = outMaxMs_ + kSwitchGapMs;
    liveDiscontinuity_ = false;
  }
  std::int64_t out =
      static_cast<std::int64_t>(std::trunc(static_cast<double>(t - srcRef_) / speed_)) + outRef_;
  if (out < 0) out = 0;
  outMs_ = out;
  lastSentSrc_ = t;
  return out;
}

Status DelayBuffer::emitLive(const media::PacketPtr& p) {
  const std::int64_t out = liveTimestamp(*p);
  Status st = send(p->kind, out, p->payload);
  if (st && d_.onLiveWritten) d_.onLiveWritten(*p, d_.clock->now());
  return st;
}

Status DelayBuffer::emitLiveBatch(std::span<const media::PacketPtr> ps, bool wait) {
  if (ps.empty()) return okStatus();
  if (ps.size() == 1 && wait) return emitLive(ps.front());
  MediaOutputPtr o = output();
  if (!o) {
    sendErr_ = Error("pas de connexion vers Twitch");
    return *sendErr_;
  }
  batch_.clear();
  for (const auto& p : ps) {
    const std::int64_t out = liveTimestamp(*p);
    outMaxMs_ = std::max(outMaxMs_, out);
    batch_.push_back({p->kind, static_cast<std::uint32_t>(out), p->payload});
  }
  sentAny_ = true;
  Status st = o->sendBatch(batch_, wait);
  batch_.clear();
  if (!st) {
    sendErr_ = st.error();
    return st;
  }
  if (d_.onLiveWritten) {
    const TimePoint at = d_.clock->now();
    for (const auto& p : ps) d_.onLiveWritten(*p, at);
  }
  return st;
}

Status DelayBuffer::send(media::PacketKind kind, std::int64_t outTs, const SharedBytes& payload) {
  MediaOutputPtr o = output();
  if (!o) return Error("pas de connexion vers Twitch");
  sentAny_ = true;
  outMaxMs_ = std::max(outMaxMs_, outTs);
  Status st = o->send(kind, static_cast<std::uint32_t>(outTs), payload);
  if (!st) sendErr_ = st.error();
  return st;
}

}  // namespace brivo::relay
