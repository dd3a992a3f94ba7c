// The queue (push, drops) and the hand-off of the writer role between the
// writer thread and pushes while it is parked.
#include <algorithm>
#include <exception>

#include "relay/buffer.h"
#include "relay/buffer_internal.h"

namespace brivo::relay {

using namespace std::chrono_literals;

using namespace detail;

void DelayBuffer::push(std::span<const media::PacketPtr> ps) {
  if (ps.empty()) return;
  const bool highlights = d_.status && d_.status->stHighlightsEnabled.load();
  std::unique_lock lk(mu_);
  if (closed_) return;
  std::int64_t frames = 0;
  for (const media::PacketPtr& p : ps) {
    if (!p) continue;
    frames += isVideoFrame(*p);
    if (isVideoSeqHeader(*p)) {
      liveVideoSeqHeader_ = p->payload;
    } else if (isAudioSeqHeader(*p)) {
      liveAudioSeqHeader_ = p->payload;
    }
    const std::size_t n = sizeOf(p);
    while (bytes_ + n > d_.limits.queueBytes && !q_.empty()) {
      popFrontLocked();
      d_.log->warn("Tampon plein : paquet le plus ancien abandonné.");
    }
    q_.push_back(p);
    bytes_ += n;
    peakBytes_ = std::max(peakBytes_, bytes_);
    if (highlights && d_.ring) d_.ring->push(p);
  }
  if (frames && d_.status) d_.status->framesReceived.fetch_add(frames, std::memory_order_relaxed);
  pushedWhileParked_ = true;
  if (role_ == Role::parked && !q_.empty()) pushWriteLocked(lk);
}

void DelayBuffer::pushWriteLocked(std::unique_lock<std::mutex>& lk) {
  auto wakeWriter = [&] {
    role_ = Role::writer;
    cond_.notify_one();
  };
  if (!parkedLive_) return wakeWriter();        // a switch to go on with
  if (headAtHoleLocked()) return wakeWriter();  // a dump's hole to fill
  const TimePoint now = d_.clock->now();
  const Dur target = targetDelay();
  if (target != parkedDelay_) return wakeWriter();  // the delay changed
  const Dur late = now - q_.front()->recvAt - parkedDelay_;
  if (late < Dur::zero()) return;  // nothing due yet
  if (late > kJumpCutThreshold) return wakeWriter();
  role_ = Role::pusher;
  due_.clear();
  while (!q_.empty() && due_.size() < kMaxBatch && now - q_.front()->recvAt >= parkedDelay_ &&
         !headAtHoleLocked()) {
    due_.push_back(q_.front());
    popFrontLocked();
  }
  pushWrites_ += due_.size();
  lk.unlock();
  // Writer state from here on: the role is ours until handed back below.
  std::optional<Error> err;
  bool pending = false;
  try {
    rampDelay(now, target);  // steady: only stamps the tick
    Status st = emitLiveBatch(due_, false);
    if (st) {
      MediaOutputPtr o = output();
      pending = o && o->pending();
    } else {
      err = st.error();
      sendErr_.reset();
    }
  } catch (const std::exception& e) {
    d_.log->error("PANIC dans le buffer (relais arrêté, app préservée) : {}", e.what());
    failed_ = true;
  } catch (...) {
    d_.log->error("PANIC dans le buffer (relais arrêté, app préservée) : {}", "exception inconnue");
    failed_ = true;
  }
  due_.clear();
  lk.lock();
  if (err || pending || failed_) {
    // The writer finishes the write under its deadline, or handles the error.
    outPending_ = pending;
    pushErr_ = std::move(err);
    role_ = Role::writer;
    cond_.notify_one();
  } else {
    role_ = Role::parked;
    if (writerWaiting_) cond_.notify_one();
  }
}

bool DelayBuffer::awaitWork(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (closed_ || failed_) return false;
    if (outPending_ || pushErr_) return true;
    if (draining_ && q_.empty()) return false;  // the tail has aired
    const bool steady = haveTick_ && mode_ == Mode::live && !needResync_ && speed_ == 1.0 &&
                        targetDelay() == effDelay_;
    // With packets queued, the writer looks again when the head falls due,
    // at the latest: pushes write what is due, so while they keep coming it
    // waits a grace period more, and takes over only from pushes that
    // stopped (an OBS that stalls while a delay holds its backlog).
    std::optional<Dur> wait;
    if (!q_.empty()) {
      if (!steady || headAtHoleLocked()) return true;  // a switch, a ramp, a resync, a dump
      const Dur dueIn = q_.front()->recvAt + effDelay_ - d_.clock->now();
      if (dueIn <= Dur::zero()) return true;  // due
      wait = std::min<Dur>(dueIn + (pushedWhileParked_ ? Dur(kPushGrace) : Dur::zero()),
                           d_.limits.longestPark);
    }
    role_ = Role::parked;
    parkedLive_ = steady;
    parkedDelay_ = effDelay_;
    pushedWhileParked_ = false;
    delayChanged_ = false;
    const bool wasDraining = draining_;
    auto woken = [&] {
      return closed_ || delayChanged_ || draining_ != wasDraining || role_ != Role::parked;
    };
    if (wait) {
      cond_.wait_for(lk, *wait, woken);
    } else {
      cond_.wait(lk, woken);
    }
    if (role_ == Role::pusher) {
      writerWaiting_ = true;
      cond_.wait(lk, [&] { return role_ != Role::pusher; });
      writerWaiting_ = false;
    }
    role_ = Role::writer;
    parkedLive_ = false;
  }
}

DelayBuffer::Step DelayBuffer::takeOverOutput() {
  std::optional<Error> err = std::move(pushErr_);
  pushErr_.reset();
  if (outPending_) {
    outPending_ = false;
    MediaOutputPtr o = output();
    if (Status st = o ? o->finish() : Status(Error("pas de connexion vers Twitch")); !st)
      err = st.error();
  }
  if (err) return outputFailed(*err);
  return Step::more;
}

std::deque<media::PacketPtr>::iterator DelayBuffer::newestKeyframeGE(TimePoint now, Dur d) {
  auto found = q_.end();
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (isVideoKeyframe(**it) && now - (*it)->recvAt >= d) found = it;
  }
  return found;
}

std::deque<media::PacketPtr>::iterator DelayBuffer::firstKeyframeFromFront() {
  return std::find_if(q_.begin(), q_.end(),
                      [](const media::PacketPtr& p) { return isVideoKeyframe(*p); });
}

void DelayBuffer::dropBefore(std::deque<media::PacketPtr>::iterator k) {
  for (auto it = q_.begin(); it != k; ++it) {
    bytes_ -= sizeOf(*it);
    lastTakenRecv_ = std::max(lastTakenRecv_, (*it)->recvAt);
  }
  q_.erase(q_.begin(), k);
}

}  // namespace brivo::relay
