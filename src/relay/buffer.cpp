#include "relay/buffer.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace brivo::relay {

using namespace std::chrono_literals;

namespace {

constexpr auto kJumpCutThreshold = 1500ms;
constexpr auto kFillerThreshold = 1s;
constexpr auto kIdleSleep = 50ms;
constexpr std::int64_t kSwitchGapMs = 16;

std::size_t sizeOf(const media::PacketPtr& p) { return p && p->payload ? p->payload->size() : 0; }
bool hasBytes(const SharedBytes& b) { return b && !b->empty(); }

}  // namespace

bool isVideoSeqHeader(const media::Packet& p) {
  if (p.kind != media::PacketKind::video || !p.payload || p.payload->size() < 2) return false;
  const auto& b = *p.payload;
  if ((b[0] & 0x80) != 0 && (b[0] & 0x0F) == 0) return true;  // enhanced RTMP, sequence start
  return b[0] == 0x17 && b[1] == 0;                           // AVC keyframe, sequence header
}

bool isAudioSeqHeader(const media::Packet& p) {
  if (p.kind != media::PacketKind::audio || !p.payload || p.payload->size() < 2) return false;
  const auto& b = *p.payload;
  return (b[0] >> 4) == 10 && b[1] == 0;
}

bool isVideoKeyframe(const media::Packet& p) {
  if (p.kind != media::PacketKind::video || !p.payload || p.payload->empty()) return false;
  const auto& b = *p.payload;
  if (b[0] & 0x80) {  // enhanced header: frame type and packet type
    int frameType = (b[0] >> 4) & 7;
    int pktType = b[0] & 0x0F;
    return frameType == 1 && (pktType == 1 || pktType == 3);
  }
  if ((b[0] >> 4) != 1) return false;
  if ((b[0] & 0x0F) != 7) return true;
  return b.size() >= 2 && b[1] == 1;
}

int replayWindowSeconds(int configured) {
  int s = configured < 1 ? 10 : configured;
  return std::clamp(s, 5, 60);
}

int progressivePercentClamped(int configured) {
  if (configured <= 0) return 20;
  return std::min(configured, 100);
}

Status MediaOutput::sendBatch(std::span<const OutMessage> batch, bool) {
  for (const auto& m : batch)
    if (auto st = send(m.kind, m.timestamp, m.payload); !st) return st;
  return okStatus();
}

DelayBuffer::DelayBuffer(BufferDeps deps) : d_(std::move(deps)), out_(d_.out) {
  if (!d_.log) d_.log = makeNullLogger();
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
  }
}

DelayBuffer::~DelayBuffer() {
  if (d_.status) d_.status->delayChanged.stopListening(delayListener_);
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
  std::lock_guard lk(mu_);
  return historyBytes_;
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

void DelayBuffer::push(std::span<const media::PacketPtr> ps) {
  if (ps.empty()) return;
  const BufferSettings s = settings();
  const bool replay = s.transitionUp == "replay";
  const bool highlights = d_.status && d_.status->stHighlightsEnabled.load();
  const Dur window = replayWindow(s);
  std::unique_lock lk(mu_);
  if (closed_) return;
  for (const media::PacketPtr& p : ps) {
    if (!p) continue;
    if (isVideoSeqHeader(*p)) {
      liveVideoSeqHeader_ = p->payload;
    } else if (isAudioSeqHeader(*p)) {
      liveAudioSeqHeader_ = p->payload;
    }
    const std::size_t n = sizeOf(p);
    while (bytes_ + n > d_.limits.queueBytes && !q_.empty()) {
      bytes_ -= sizeOf(q_.front());
      q_.pop_front();
      d_.log->warn("Tampon plein : paquet le plus ancien abandonné.");
    }
    q_.push_back(p);
    bytes_ += n;
    if (replay) {
      history_.push_back(p);
      historyBytes_ += n;
      while (history_.size() > 1 && (p->recvAt - history_.front()->recvAt > window ||
                                     historyBytes_ > d_.limits.historyBytes)) {
        historyBytes_ -= sizeOf(history_.front());
        history_.pop_front();
      }
    } else if (!history_.empty()) {
      history_.clear();
      historyBytes_ = 0;
    }
    if (highlights && d_.ring) d_.ring->push(p);
  }
  pushedWhileParked_ = true;
  if (role_ == Role::parked && !q_.empty()) pushWriteLocked(lk);
}

void DelayBuffer::pushWriteLocked(std::unique_lock<std::mutex>& lk) {
  auto wakeWriter = [&] {
    role_ = Role::writer;
    cond_.notify_one();
  };
  if (!parkedLive_) return wakeWriter();  // a switch to go on with
  const TimePoint now = d_.clock->now();
  const Dur target = targetDelay();
  if (target != parkedDelay_) return wakeWriter();  // the delay changed
  const Dur late = now - q_.front()->recvAt - parkedDelay_;
  if (late < Dur::zero()) return;  // nothing due yet
  if (late > kJumpCutThreshold) return wakeWriter();
  role_ = Role::pusher;
  due_.clear();
  while (!q_.empty() && due_.size() < kMaxBatch && now - q_.front()->recvAt >= parkedDelay_) {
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
  bytes_ -= sizeOf(q_.front());
  q_.pop_front();
}

void DelayBuffer::sleepAtMost(Dur d) {
  if (d <= Dur::zero()) return;
  d_.clock->sleepFor(std::min<Dur>(d, kIdleSleep));
}

bool DelayBuffer::awaitWork(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (closed_ || failed_) return false;
    if (outPending_ || pushErr_) return true;
    const bool steady = haveTick_ && mode_ == Mode::live && !needResync_ && speed_ == 1.0 &&
                        targetDelay() == effDelay_;
    // With packets queued, the writer looks again when the head falls due,
    // at the latest: pushes write what is due, so while they keep coming it
    // waits a grace period more, and takes over only from pushes that
    // stopped (an OBS that stalls while a delay holds its backlog).
    std::optional<Dur> wait;
    if (!q_.empty()) {
      if (!steady) return true;  // a switch, a ramp or a resync in progress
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
    auto woken = [&] { return closed_ || delayChanged_ || role_ != Role::parked; };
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

DelayBuffer::Step DelayBuffer::step(bool wait) {
  if (reconnecting_) return reconnectStep();

  std::unique_lock lk(mu_);
  if (wait && !awaitWork(lk)) return Step::ended;
  if (closed_ || failed_) return Step::ended;
  if (outPending_ || pushErr_) {
    lk.unlock();
    return takeOverOutput();
  }
  if (q_.empty()) return Step::idle;

  const TimePoint now = d_.clock->now();
  rampDelay(now, targetDelay());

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

  Status st;
  if (age < delay) {
    lk.unlock();
    if (mode_ != Mode::live) {
      st = pump(now);
    } else {
      sendErr_.reset();
      if (delay - age > kFillerThreshold && beginFill(now)) {
        st = pump(now);
      } else if (sendErr_) {
        // The switch failed on a write: the connection is gone.
        Error e = *sendErr_;
        return outputFailed(e);
      } else {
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
    while (!q_.empty() && due_.size() < kMaxBatch && now - q_.front()->recvAt >= delay) {
      due_.push_back(q_.front());
      popFrontLocked();
    }
    lk.unlock();
    st = emitLiveBatch(due_, true);
    due_.clear();
  }
  if (!st) return outputFailed(st.error());
  return Step::more;
}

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

bool DelayBuffer::beginFill(TimePoint now) {
  const BufferSettings s = settings();
  if (s.transitionUp == "replay" && switchToReplay(now)) return true;
  if (d_.status && d_.status->activeFiller.load() && d_.status->stFillerEnabled.load()) {
    return static_cast<bool>(switchToFiller(now));
  }
  return false;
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
  for (auto it = q_.begin(); it != k; ++it) bytes_ -= sizeOf(*it);
  q_.erase(q_.begin(), k);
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
  const std::int64_t base = outMaxMs_ + kSwitchGapMs;
  if (auto st = sendHeaders(c->videoSeqHeader, c->audioSeqHeader, base); !st) return st;
  startLoop(Mode::filler, base, now);
  d_.log->info(">>> Filler activé (montée en différé).");
  return okStatus();
}

Status DelayBuffer::switchToLive() {
  const bool resync = needResync_ && mode_ == Mode::live;
  const std::int64_t base = outMaxMs_ + kSwitchGapMs;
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
  std::vector<media::PacketPtr> seg;
  {
    std::lock_guard lk(mu_);
    seg = buildReplaySegLocked();
  }
  if (seg.empty()) return false;
  replaySeg_ = seg;
  const std::int64_t base = outMaxMs_ + kSwitchGapMs;
  if (!sendLiveHeaders(base)) return false;
  startLoop(Mode::replay, base, now);
  d_.log->info(">>> Replay activé : {} paquets, ~{} ms rejoués en boucle.", seg.size(),
               static_cast<std::int64_t>(seg.back()->timestamp) -
                   static_cast<std::int64_t>(seg.front()->timestamp));
  return true;
}

std::vector<media::PacketPtr> DelayBuffer::buildReplaySegLocked() {
  std::vector<media::PacketPtr> seg;
  if (history_.empty()) return seg;
  const TimePoint cutoff = history_.back()->recvAt - replayWindow(settings());
  bool inSeg = false;
  for (const auto& p : history_) {
    if (p->recvAt < cutoff) continue;
    if (!inSeg && isVideoKeyframe(*p)) inSeg = true;
    if (inSeg) seg.push_back(p);
  }
  return seg;
}

Status DelayBuffer::pump(TimePoint now) {
  return mode_ == Mode::replay ? pumpReplay(now) : pumpFiller(now);
}

Status DelayBuffer::pumpFiller(TimePoint now) {
  const FillerPtr c = curFiller_;
  if (!c || c->frames.empty()) {
    d_.clock->sleepFor(kIdleSleep);
    return okStatus();
  }
  const FillerFrame& f = c->frames[fillerPos_];
  const std::int64_t rel = fillerLoop_ * static_cast<std::int64_t>(c->durationMs) +
                           static_cast<std::int64_t>(f.tsMs) -
                           static_cast<std::int64_t>(c->frames.front().tsMs);
  const TimePoint due = fillerWallStart_ + std::chrono::milliseconds(rel);
  if (now < due) {
    sleepAtMost(due - now);
    return okStatus();
  }
  const std::int64_t out = fillerOutBase_ + rel;
  outMs_ = out;
  if (auto st = send(f.kind, out, f.payload); !st) return st;
  fillerPos_ += 1;
  if (fillerPos_ >= c->frames.size()) {
    fillerPos_ = 0;
    fillerLoop_ += 1;
    FillerPtr n = d_.status ? d_.status->activeFiller.load() : nullptr;
    if (n && n != c && !n->frames.empty()) {  // a regenerated clip: taken up at the loop boundary
      const std::int64_t base = outMaxMs_ + kSwitchGapMs;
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
  const std::int64_t first = replaySeg_.front()->timestamp;
  std::int64_t span = static_cast<std::int64_t>(replaySeg_.back()->timestamp) - first;
  if (span <= 0) span = 1;
  const media::PacketPtr& p = replaySeg_[fillerPos_];
  const std::int64_t rel = fillerLoop_ * span + static_cast<std::int64_t>(p->timestamp) - first;
  const TimePoint due = fillerWallStart_ + std::chrono::milliseconds(rel);
  if (now < due) {
    sleepAtMost(due - now);
    return okStatus();
  }
  const std::int64_t out = fillerOutBase_ + rel;
  outMs_ = out;
  if (auto st = send(p->kind, out, p->payload); !st) return st;
  fillerPos_ += 1;
  if (fillerPos_ >= replaySeg_.size()) {
    fillerPos_ = 0;
    fillerLoop_ += 1;
  }
  return okStatus();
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
  backoff_ = d_.limits.reconnectFirst;
  nextAttempt_ = d_.clock->now() + backoff_;
  lastRedialErr_.clear();
  reconnecting_ = true;  // last: an observer seeing it sees the attempt planned
  d_.log->info(">>> Flux Twitch coupé : reconnexion automatique tant qu'OBS publie.");
  return Step::more;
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
