// Twitch going away mid-stream: the back-off and the fresh connection.
#include <algorithm>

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
