// Output timeline maths: the applied delay ramp, speed changes and the
// output timestamp of each live packet; the writes themselves.
#include <algorithm>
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
  if (s == (speedPending_ ? nextSpeed_ : speed_)) return;
  if (started_ && sawCts_) {
    // Frames shown out of decoding order (B-frames): the new pace starts on
    // the next keyframe, where no frame sent before is shown later.
    nextSpeed_ = s;
    speedPending_ = s != speed_;
    return;
  }
  speedPending_ = false;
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
    outRef_ = sentAny_ ? switchBase() : 0;
    if (speed_ == 0) speed_ = 1;
    started_ = true;
    liveDiscontinuity_ = false;
  } else if (liveDiscontinuity_) {
    srcRef_ = t;
    outRef_ = switchBase();
    liveDiscontinuity_ = false;
    if (speedPending_ && isVideoKeyframe(p)) {
      speed_ = nextSpeed_;
      speedPending_ = false;
    }
  } else if (speedPending_ && isVideoKeyframe(p)) {
    const std::int64_t at =
        static_cast<std::int64_t>(std::trunc(static_cast<double>(t - srcRef_) / speed_)) + outRef_;
    const auto cts = static_cast<std::int64_t>(std::trunc(compositionOffset(p) / nextSpeed_));
    srcRef_ = t;
    outRef_ = std::max({at, outMaxMs_ + 1, outPtsMaxMs_ + 1 - cts});
    speed_ = nextSpeed_;
    speedPending_ = false;
  }
  if (p.kind == media::PacketKind::video && !sawCts_) sawCts_ = compositionOffset(p) != 0;
  std::int64_t out =
      static_cast<std::int64_t>(std::trunc(static_cast<double>(t - srcRef_) / speed_)) + outRef_;
  if (out < 0) out = 0;
  outMs_ = out;
  lastSentSrc_ = t;
  return out;
}

bool DelayBuffer::liveMessage(const media::PacketPtr& p, OutMessage& m) {
  const std::int64_t out = liveTimestamp(*p);
  keepAired(p);
  m.kind = p->kind;
  m.timestamp = static_cast<std::uint32_t>(out);
  m.payload = p->payload;
  if (speed_ == 1.0) return true;
  if (p->kind == media::PacketKind::audio && !isAudioSeqHeader(*p)) {
    // Played faster, the picture's time shrinks but each audio frame still
    // holds its samples: one frame in `speed` goes out, evenly, so the sound
    // lasts as long as the picture.
    audioCredit_ += 1.0 / speed_;
    if (audioCredit_ < 1.0) return false;
    audioCredit_ -= 1.0;
  } else if (const std::int32_t cts = compositionOffset(*p); cts != 0) {
    // The presentation time shrinks with the decoding time.
    const std::int64_t pts =
        static_cast<std::int64_t>(std::trunc(
            static_cast<double>(static_cast<std::int64_t>(p->timestamp) + cts - srcRef_) /
            speed_)) +
        outRef_;
    const auto scaled = static_cast<std::int32_t>(pts - out);
    if (scaled != cts) m.payload = withCompositionOffset(p->payload, scaled);
  }
  return true;
}

Status DelayBuffer::emitLive(const media::PacketPtr& p) {
  historyWindow_ = replayWindow(settings());
  OutMessage m;
  unsentFrom_ = p.get();
  if (!liveMessage(p, m)) {
    unsentFrom_ = nullptr;
    return okStatus();
  }
  Status st = send(m.kind, m.timestamp, m.payload);
  if (!st) return st;
  unsentFrom_ = nullptr;
  if (d_.status && isVideoFrame(*p)) d_.status->framesAired.fetch_add(1, std::memory_order_relaxed);
  if (d_.onLiveWritten) d_.onLiveWritten(*p, d_.clock->now());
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
  historyWindow_ = replayWindow(settings());
  batch_.clear();
  unsentFrom_ = ps.front().get();
  std::int64_t frames = 0;
  for (const auto& p : ps) {
    OutMessage m;
    if (!liveMessage(p, m)) continue;
    frames += isVideoFrame(*p);
    noteSent(m.kind, m.timestamp, *m.payload);
    batch_.push_back(std::move(m));
  }
  sentAny_ = true;
  Status st = batch_.empty() ? okStatus() : o->sendBatch(batch_, wait);
  batch_.clear();
  if (!st) {
    sendErr_ = st.error();
    return st;
  }
  if (frames && d_.status) d_.status->framesAired.fetch_add(frames, std::memory_order_relaxed);
  // A write the socket took only in part counts as sent once finish() is
  // done with it; an error then resumes from this batch all the same.
  if (!o->pending()) unsentFrom_ = nullptr;
  if (d_.onLiveWritten) {
    const TimePoint at = d_.clock->now();
    for (const auto& p : ps) d_.onLiveWritten(*p, at);
  }
  return st;
}

void DelayBuffer::noteSent(media::PacketKind kind, std::int64_t outTs, const ByteVec& payload) {
  outMaxMs_ = std::max(outMaxMs_, outTs);
  if (kind != media::PacketKind::video) return;
  outPtsMaxMs_ = std::max(outPtsMaxMs_, outTs + videoCompositionOffset(payload));
}

std::int64_t DelayBuffer::switchBase() const {
  return std::max(outMaxMs_, outPtsMaxMs_) + kSwitchGapMs;
}

Status DelayBuffer::send(media::PacketKind kind, std::int64_t outTs, const SharedBytes& payload) {
  MediaOutputPtr o = output();
  if (!o) return Error("pas de connexion vers Twitch");
  sentAny_ = true;
  if (payload) noteSent(kind, outTs, *payload);
  Status st = o->send(kind, static_cast<std::uint32_t>(outTs), payload);
  if (!st) sendErr_ = st.error();
  return st;
}

}  // namespace brivo::relay
