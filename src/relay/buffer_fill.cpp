// Filling a raised delay: the filler clip and the replay loop, and the
// switches between them and live.
#include "relay/buffer.h"
#include "relay/buffer_internal.h"

namespace brivo::relay {

using namespace std::chrono_literals;

using namespace detail;

bool DelayBuffer::beginFill(TimePoint now) {
  const BufferSettings s = settings();
  if (s.transitionUp == "replay" && switchToReplay(now)) return true;
  if (d_.status && d_.status->activeFiller.load() && d_.status->stFillerEnabled.load()) {
    return static_cast<bool>(switchToFiller(now));
  }
  return false;
}

Status DelayBuffer::sendLiveHeaders(std::int64_t base) {
  SharedBytes v, a;
  {
    std::lock_guard lk(mu_);
    v = liveVideoSeqHeader_;
    a = liveAudioSeqHeader_;
  }
  return sendHeaders(v, a, base);
}

Status DelayBuffer::sendHeaders(const SharedBytes& video, const SharedBytes& audio,
                                std::int64_t base) {
  if (hasBytes(video)) {
    if (auto st = send(media::PacketKind::video, base, video); !st) return st;
  }
  if (hasBytes(audio)) {
    if (auto st = send(media::PacketKind::audio, base, audio); !st) return st;
  }
  return okStatus();
}

Status DelayBuffer::switchToFiller(TimePoint now) {
  FillerPtr c = d_.status ? d_.status->activeFiller.load() : nullptr;
  if (!c || c->frames.empty()) return Error("aucun filler disponible");
  curFiller_ = c;
  const std::int64_t base = switchBase();
  if (auto st = sendHeaders(c->videoSeqHeader, c->audioSeqHeader, base); !st) return st;
  startLoop(Mode::filler, base, now);
  d_.log->info(">>> Filler activé (montée en différé).");
  return okStatus();
}

Status DelayBuffer::switchToLive() {
  const bool resync = needResync_ && mode_ == Mode::live;
  const std::int64_t base = switchBase();
  if (auto st = sendLiveHeaders(base); !st) return st;
  outMs_ = base;
  liveDiscontinuity_ = true;
  mode_ = Mode::live;
  needResync_ = false;
  if (d_.status) d_.status->stMode.store(0);
  if (!resync) d_.log->info(">>> Retour au flux live (différé établi).");
  return okStatus();
}

void DelayBuffer::startLoop(Mode mode, std::int64_t base, TimePoint now) {
  fillerOutBase_ = base;
  fillerWallStart_ = now;
  fillerPos_ = 0;
  fillerLoop_ = 0;
  outMs_ = base;
  liveDiscontinuity_ = true;
  mode_ = mode;
  if (d_.status) d_.status->stMode.store(1);
}

bool DelayBuffer::switchToReplay(TimePoint now) {
  std::vector<media::PacketPtr> seg = buildReplaySeg();
  if (seg.empty()) return false;
  replaySeg_ = seg;
  replayTimes();
  const std::int64_t base = switchBase();
  if (!sendLiveHeaders(base)) return false;
  startLoop(Mode::replay, base, now);
  d_.log->info(">>> Replay activé : {} paquets, ~{} ms rejoués en boucle.", seg.size(),
               replayRel_.back());
  return true;
}

void DelayBuffer::replayTimes() {
  // What aired is not one piece when a filler, a dump's hole, a jump cut or
  // an outage came in between: the stream's timestamps jump there. The
  // replay plays the pieces one after the other, each starting after the
  // last decoding and presentation time of the one before, as a switch does.
  replayRel_.clear();
  const std::int64_t first = replaySeg_.front()->timestamp;
  std::int64_t shift = 0, prevTs = first, maxRel = 0, maxPts = 0;
  for (const media::PacketPtr& p : replaySeg_) {
    const std::int64_t t = p->timestamp;
    if (t - prevTs > kReplayGapMs || prevTs - t > kReplayGapMs) {
      shift = t - first - (std::max(maxRel, maxPts) + kSwitchGapMs);
      prevTs = t;
    } else {
      prevTs = std::max(prevTs, t);
    }
    const std::int64_t rel = std::max<std::int64_t>(t - first - shift, 0);
    maxRel = std::max(maxRel, rel);
    if (p->kind == media::PacketKind::video) maxPts = std::max(maxPts, rel + compositionOffset(*p));
    replayRel_.push_back(rel);
  }
}

void DelayBuffer::keepAired(const media::PacketPtr& p) {
  history_.push_back(p);
  historyBytes_ += sizeOf(p);
  while (history_.size() > 1 && (p->recvAt - history_.front()->recvAt > historyWindow_ ||
                                 historyBytes_ > d_.limits.historyBytes)) {
    historyBytes_ -= sizeOf(history_.front());
    history_.pop_front();
  }
  historyBytesSeen_.store(historyBytes_, std::memory_order_relaxed);
}

std::vector<media::PacketPtr> DelayBuffer::buildReplaySeg() {
  std::vector<media::PacketPtr> seg;
  if (history_.empty()) return seg;
  const TimePoint cutoff = history_.back()->recvAt - replayWindow(settings());
  bool inSeg = false;
  for (std::size_t i = 0; i < history_.size(); ++i) {
    const media::PacketPtr& p = history_[i];
    if (p->recvAt < cutoff) continue;
    if (!inSeg && isVideoKeyframe(*p)) inSeg = true;
    if (inSeg) seg.push_back(p);
  }
  return seg;
}

Status DelayBuffer::pump(TimePoint now) {
  return mode_ == Mode::replay ? pumpReplay(now) : pumpFiller(now);
}

// One frame of the loop in progress (filler or replay), `rel` ms after the
// loop's start: waits until it is due, else sends it and moves on to the
// next. Says whether it was sent.
Result<bool> DelayBuffer::sendLoopFrame(TimePoint now, std::int64_t rel, media::PacketKind kind,
                                        const SharedBytes& payload) {
  const TimePoint due = fillerWallStart_ + std::chrono::milliseconds(rel);
  if (now < due) {
    sleepAtMost(due - now);
    return false;
  }
  const std::int64_t out = fillerOutBase_ + rel;
  outMs_ = out;
  if (auto st = send(kind, out, payload); !st) return st.error();
  fillerPos_ += 1;
  return true;
}

Status DelayBuffer::pumpFiller(TimePoint now) {
  const FillerPtr c = curFiller_;
  if (!c || c->frames.empty()) {
    d_.clock->sleepFor(kIdleSleep);
    return okStatus();
  }
  const FillerFrame& f = c->frames[fillerPos_];
  const std::int64_t rel =
      static_cast<std::int64_t>(f.tsMs) - static_cast<std::int64_t>(c->frames.front().tsMs);
  auto sent = sendLoopFrame(now, rel, f.kind, f.payload);
  if (!sent) return sent.error();
  if (!*sent) return okStatus();
  if (fillerPos_ >= c->frames.size()) {
    nextLoop();
    FillerPtr n = d_.status ? d_.status->activeFiller.load() : nullptr;
    if (n && n != c && !n->frames.empty()) {  // a regenerated clip: taken up at the loop boundary
      const std::int64_t base = switchBase();
      if (auto st = sendHeaders(n->videoSeqHeader, n->audioSeqHeader, base); !st) return st;
      curFiller_ = n;
      fillerOutBase_ = base;
      fillerWallStart_ = now;
      fillerLoop_ = 0;
      outMs_ = base;
    }
  }
  return okStatus();
}

Status DelayBuffer::pumpReplay(TimePoint now) {
  if (replaySeg_.empty()) {
    d_.clock->sleepFor(kIdleSleep);
    return okStatus();
  }
  const media::PacketPtr& p = replaySeg_[fillerPos_];
  auto sent = sendLoopFrame(now, replayRel_[fillerPos_], p->kind, p->payload);
  if (!sent) return sent.error();
  if (*sent && fillerPos_ >= replaySeg_.size()) nextLoop();
  return okStatus();
}

void DelayBuffer::nextLoop() {
  // The next loop starts after everything shown so far, as any switch does:
  // neither a decoding time is repeated nor a frame shown before the last
  // one of the loop before. Its wall-clock start moves by the same amount.
  const std::int64_t base = switchBase();
  fillerWallStart_ += std::chrono::milliseconds(base - fillerOutBase_);
  fillerOutBase_ = base;
  fillerPos_ = 0;
  fillerLoop_ += 1;
}

}  // namespace brivo::relay
