// The delay buffer: construction, observers, close and the writer loop.
#include "relay/buffer.h"

#include <algorithm>
#include <exception>

#include "relay/buffer_internal.h"

namespace brivo::relay {

using namespace std::chrono_literals;

using namespace detail;

Status MediaOutput::sendBatch(std::span<const OutMessage> batch, bool) {
  for (const auto& m : batch)
    if (auto st = send(m.kind, m.timestamp, m.payload); !st) return st;
  return okStatus();
}

DelayBuffer::DelayBuffer(BufferDeps deps) : d_(std::move(deps)), out_(d_.out) {
  if (!d_.log) d_.log = makeNullLogger();
  if (!out_ && d_.redial) {
    // Twitch could not be reached when OBS started: the stream is kept and
    // the writer dials until it is up.
    backoff_ = d_.limits.reconnectFirst;
    nextAttempt_ = d_.clock->now() + backoff_;
    reconnecting_ = true;
  }
  if (d_.status) {
    // A parked writer may wait for pushes that come only every input pacing:
    // a new delay is acted on at once all the same.
    delayListener_ = d_.status->delayChanged.listen([this] {
      {
        std::lock_guard lk(mu_);
        delayChanged_ = true;
      }
      cond_.notify_all();
    });
    dumpTarget_ = d_.status->dumpTargets.add(
        [this](std::int64_t ms) { return dump(std::chrono::milliseconds(ms)).count(); });
  }
}

DelayBuffer::~DelayBuffer() {
  if (d_.status) {
    d_.status->dumpTargets.remove(dumpTarget_);
    d_.status->delayChanged.stopListening(delayListener_);
  }
  // What the publish kept goes back to the system with it.
  q_.clear();
  history_.clear();
  replaySeg_.clear();
  replayRel_.clear();
  if (d_.releaseMemory) d_.releaseMemory();
}

BufferSettings DelayBuffer::settings() const {
  return d_.settings ? d_.settings() : BufferSettings{};
}

DelayBuffer::Dur DelayBuffer::replayWindow(const BufferSettings& s) const {
  return std::chrono::seconds(replayWindowSeconds(s.replayWindowSec));
}

std::size_t DelayBuffer::queuedBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}
std::size_t DelayBuffer::queuedPackets() const {
  std::lock_guard lk(mu_);
  return q_.size();
}
std::size_t DelayBuffer::historyBytesNow() const {
  return historyBytesSeen_.load(std::memory_order_relaxed);
}
bool DelayBuffer::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
bool DelayBuffer::writerParked() const {
  std::lock_guard lk(mu_);
  return role_ == Role::parked;
}
std::uint64_t DelayBuffer::pushWrites() const {
  std::lock_guard lk(mu_);
  return pushWrites_;
}

DelayBuffer::Dur DelayBuffer::targetDelay() const {
  const std::int64_t t = d_.status ? d_.status->delayNs.load() : 0;
  return Dur(std::max<std::int64_t>(t, 0));
}

std::chrono::milliseconds DelayBuffer::inputPacing() const {
  // A packet taken in that much later still goes out on time when the delay
  // is a second or more; a lower delay wants its packets at once.
  const Dur floor = std::chrono::seconds(1);
  if (targetDelay() >= floor && Dur(effDelayNs_.load()) >= floor) return kInputPacing;
  return std::chrono::milliseconds(0);
}

MediaOutputPtr DelayBuffer::output() const {
  std::lock_guard lk(outMu_);
  return out_;
}

void DelayBuffer::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cond_.notify_all();
  MediaOutputPtr o;
  {
    std::lock_guard lk(outMu_);
    o = out_;
  }
  if (o) o->close();
}

void DelayBuffer::drain() {
  {
    std::lock_guard lk(mu_);
    draining_ = true;
  }
  cond_.notify_all();
}

void DelayBuffer::run() {
  try {
    while (step(true) != Step::ended) {
    }
  } catch (const std::exception& e) {
    d_.log->error("PANIC dans le buffer (relais arrêté, app préservée) : {}", e.what());
  } catch (...) {
    d_.log->error("PANIC dans le buffer (relais arrêté, app préservée) : {}", "exception inconnue");
  }
}

void DelayBuffer::popFrontLocked() {
  lastTakenRecv_ = std::max(lastTakenRecv_, q_.front()->recvAt);
  bytes_ -= sizeOf(q_.front());
  q_.pop_front();
}

void DelayBuffer::sleepAtMost(Dur d) {
  if (d <= Dur::zero()) return;
  d_.clock->sleepFor(std::min<Dur>(d, kIdleSleep));
}

DelayBuffer::Step DelayBuffer::step(bool wait) {
  if (reconnecting_) return reconnectStep();

  std::unique_lock lk(mu_);
  if (wait && !awaitWork(lk)) return Step::ended;
  if (closed_ || failed_) return Step::ended;
  if (outPending_ || pushErr_) {
    lk.unlock();
    return takeOverOutput();
  }
  if (q_.empty()) return draining_ ? Step::ended : Step::idle;

  const TimePoint now = d_.clock->now();
  if (holding_ && q_.front()->recvAt > holdUntil_) holding_ = false;
  // While what was queued before an outage airs, a jump cut waits for it;
  // a progressive catch-up loses nothing and starts at once.
  if (!holding_ || settings().transitionDown == "progressive") {
    rampDelay(now, targetDelay());
  } else {
    lastTick_ = now;
  }

  media::PacketPtr head = q_.front();
  const Dur delay = effDelay_;
  Dur age = now - head->recvAt;

  // Jump cut: the head is far overdue, keep the newest keyframe that is due.
  if (age - delay > kJumpCutThreshold && speed_ == 1.0) {
    auto k = newestKeyframeGE(now, delay);
    if (k != q_.end()) {
      dropBefore(k);
      liveDiscontinuity_ = true;
      head = q_.front();
      age = now - head->recvAt;
    }
  }

  // A dump's hole reached: filled whatever its length, and live goes on
  // from a keyframe after it (what follows the hole cannot be decoded
  // without what was erased).
  bool fillHole = false;
  if (headAtHoleLocked()) {
    while (!holes_.empty() && head->recvAt >= holes_.front().from) holes_.pop_front();
    if (mode_ == Mode::live) {
      if (age < delay) {
        fillHole = true;
      } else {
        needResync_ = true;
      }
    }
  }

  Status st;
  if (age < delay) {
    lk.unlock();
    if (mode_ != Mode::live) {
      st = pump(now);
    } else {
      sendErr_.reset();
      if ((fillHole || delay - age > kFillerThreshold) && beginFill(now)) {
        st = pump(now);
      } else if (sendErr_) {
        // The switch failed on a write: the connection is gone.
        Error e = *sendErr_;
        return outputFailed(e);
      } else {
        if (fillHole) needResync_ = true;  // nothing to fill with: a pause, then a keyframe
        sleepAtMost(std::min<Dur>(delay - age, kIdleSleep));
      }
    }
  } else if (mode_ != Mode::live || needResync_) {
    auto k = firstKeyframeFromFront();
    if (k == q_.end() || now - (*k)->recvAt < delay) {
      lk.unlock();
      if (mode_ != Mode::live) {
        st = pump(now);
      } else {
        sleepAtMost(kIdleSleep);  // after a reconnection: wait for a keyframe
      }
    } else {
      dropBefore(k);
      media::PacketPtr kf = q_.front();
      popFrontLocked();
      lk.unlock();
      st = switchToLive();
      if (st) st = emitLive(kf);
    }
  } else {
    // Everything due now goes out as one write.
    due_.clear();
    while (!q_.empty() && due_.size() < kMaxBatch && now - q_.front()->recvAt >= delay &&
           !headAtHoleLocked()) {
      due_.push_back(q_.front());
      popFrontLocked();
    }
    lk.unlock();
    st = emitLiveBatch(due_, true);
    due_.clear();
  }
  if (!st) return outputFailed(st.error());
  releaseIfShrunk();
  return Step::more;
}

void DelayBuffer::releaseIfShrunk() {
  {
    std::lock_guard lk(mu_);
    if (peakBytes_ < bytes_ + d_.limits.releaseStep) return;
    peakBytes_ = bytes_;
  }
  // The payloads dropped or written are freed by now; the allocator keeps
  // their pages until asked.
  if (d_.releaseMemory) d_.releaseMemory();
}

}  // namespace brivo::relay
