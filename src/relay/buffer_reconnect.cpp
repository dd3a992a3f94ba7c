// Twitch going away mid-stream: the back-off and the fresh connection.
#include <algorithm>
#include <utility>
#include <vector>

#include "relay/buffer.h"
#include "relay/buffer_internal.h"

namespace brivo::relay {

using namespace std::chrono_literals;

using namespace detail;

DelayBuffer::Step DelayBuffer::outputFailed(const Error& e) {
  sendErr_.reset();
  // close() shuts the output under a write in progress: that write failing
  // is the end asked for, not a fault to show the streamer.
  if (closed()) return Step::ended;
  const std::string text = "Écriture vers Twitch échouée : " + e.message();
  d_.log->error("{}", text);
  if (d_.status) d_.status->setRelayErr(text);
  if (!d_.redial) return Step::ended;
  MediaOutputPtr o;
  {
    std::lock_guard lk(outMu_);
    o = std::move(out_);
  }
  if (o) o->close();
  if (closed()) return Step::ended;
  requeueUnsent();
  backoff_ = d_.limits.reconnectFirst;
  nextAttempt_ = d_.clock->now() + backoff_;
  lastRedialErr_.clear();
  reconnecting_ = true;  // last: an observer seeing it sees the attempt planned
  d_.log->info(">>> Flux Twitch coupé : reconnexion automatique tant qu'OBS publie.");
  return Step::more;
}

void DelayBuffer::requeueUnsent() {
  std::lock_guard lk(mu_);
  // What was queued when the output went: it airs in full before any jump cut.
  holding_ = !q_.empty();
  if (holding_) holdUntil_ = q_.back()->recvAt;
  const media::Packet* from = std::exchange(unsentFrom_, nullptr);
  // During a filler or a replay the live packets aired last are old news.
  if (mode_ != Mode::live || history_.empty()) return;
  // The write that failed, or else the newest packet aired (the socket may
  // have taken bytes the ingest never got), back to the keyframe before it:
  // the new connection starts on that keyframe.
  std::size_t u = history_.size() - 1;
  if (from) {
    for (std::size_t i = history_.size(); i-- > 0;) {
      if (history_[i].get() == from) {
        u = i;
        break;
      }
    }
  }
  std::size_t k = u + 1;
  for (std::size_t i = u + 1; i-- > 0;) {
    if (isVideoKeyframe(*history_[i])) {
      k = i;
      break;
    }
  }
  if (k > u) return;  // no keyframe kept before it: the queue's first one will do
  std::vector<media::PacketPtr> back;
  while (history_.size() > k) {
    back.push_back(history_.back());
    historyBytes_ -= sizeOf(history_.back());
    history_.pop_back();
  }
  for (const auto& p : back) {  // newest first
    q_.push_front(p);
    bytes_ += sizeOf(p);
  }
  if (!holding_) {
    holding_ = true;
    holdUntil_ = q_.back()->recvAt;
  }
  historyBytesSeen_.store(historyBytes_, std::memory_order_relaxed);
}

DelayBuffer::Step DelayBuffer::reconnectStep() {
  if (closed()) return Step::ended;
  const TimePoint now = d_.clock->now();
  if (now < nextAttempt_) {
    sleepAtMost(nextAttempt_ - now);
    return Step::more;
  }
  Result<MediaOutputPtr> r = d_.redial();
  if (!r) {
    const std::string& msg = r.error().message();
    if (msg != lastRedialErr_) {
      d_.log->warn("Reconnexion à Twitch échouée : {}", msg);
      lastRedialErr_ = msg;
    }
    if (d_.status) d_.status->setRelayErr(msg);
    backoff_ = std::min<Dur>(backoff_ * 2, d_.limits.reconnectMax);
    nextAttempt_ = d_.clock->now() + backoff_;
    return Step::more;
  }
  {
    std::lock_guard lk(outMu_);
    out_ = *r;
  }
  if (closed()) {  // close() ran meanwhile and may have missed the new connection
    (*r)->close();
    return Step::ended;
  }
  reconnecting_ = false;
  needResync_ = true;
  lastRedialErr_.clear();
  {
    // The delay grows by the outage: the oldest packet kept goes out now,
    // and the rest at their pace after it. The streamer's way down brings
    // the delay back to the one asked for.
    std::lock_guard lk(mu_);
    lastTick_ = now;  // the catch-up starts now, not when the output was lost
    if (!q_.empty()) {
      const Dur age = now - q_.front()->recvAt;
      if (age > effDelay_) {
        effDelay_ = age;
        effDelayNs_.store(effDelay_.count(), std::memory_order_relaxed);
      }
    }
  }
  // The new connection starts with fresh headers: a filler or replay in
  // progress starts over (with its headers) when still needed.
  if (mode_ != Mode::live) {
    mode_ = Mode::live;
    if (d_.status) d_.status->stMode.store(0);
  }
  if (d_.status) d_.status->clearRelayErr();
  d_.log->info(">>> Flux Twitch rétabli : reprise sur une image clé.");
  return Step::more;
}

}  // namespace brivo::relay
