#pragma once
// Process-wide status values, shared by the relay, the control server, the
// console and the features. Each is one atomic value; no lock guards them
// (the change signal keeps its own).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/callbacks.h"
#include "common/result.h"

namespace brivo {

class Logger;

// The largest delay that can be requested, in seconds.
inline constexpr int kMaxDelaySeconds = 300;

// The live publish's delay buffer, reachable from the panel and the console
// to erase what it holds. The buffer keeps its own lock only for a walk over
// its queue.
class DumpTargets {
 public:
  // Erases the last `ms` of what is held and not aired; returns the
  // milliseconds of stream removed.
  using Dump = std::function<std::int64_t(std::int64_t ms)>;
  std::uint64_t add(Dump fn) { return list_.add(std::move(fn)); }
  void remove(std::uint64_t id) { list_.remove(id); }
  std::int64_t dump(std::int64_t ms) {
    std::int64_t removed = 0;
    list_.forEach([&](const Dump& fn) { removed += fn(ms); });
    return removed;
  }

 private:
  CallbackList<Dump> list_;
};

struct StatusValues {
  std::atomic<int64_t> delayNs{0};  // requested delay (at most kMaxDelaySeconds), never saved
  ChangeSignal delayChanged;        // told by requestDelay()
  std::atomic<bool> stOBSConnected{false};  // OBS is publishing
  std::atomic<int> stMode{0};               // 0 live, 1 filler or replay
  std::atomic<bool> stFillerEnabled{false};
  std::atomic<bool> stHighlightsEnabled{false};                // the buffer feeds the ring
  std::atomic<std::shared_ptr<const std::string>> stRelayErr;  // null: no error
  std::atomic<bool> hlMineOnly{true};     // highlights setting, carried for the features
  DumpTargets dumpTargets;                // the publishing buffer(s)
  std::atomic<int64_t> lastDumpMs{0};     // stream removed by the last dump of the session
  std::atomic<int64_t> dumpedTotalMs{0};  // by every dump of the session
  // Video frames of the current publish (sequence headers not counted):
  // taken in from OBS, and handed to Twitch live (a filler or a replay adds
  // nothing; a picture sent again after an outage counts again).
  std::atomic<int64_t> framesReceived{0};
  std::atomic<int64_t> framesAired{0};

  void setRelayErr(std::string e) {
    stRelayErr.store(std::make_shared<const std::string>(std::move(e)));
  }
  void clearRelayErr() { stRelayErr.store(nullptr); }
  std::string relayErr() const {
    auto p = stRelayErr.load();
    return p ? *p : std::string();
  }
};

// A delay asked for by the console or the panel, as applied.
struct DelayRequest {
  double seconds = 0;   // after the cap
  bool capped = false;  // more than kMaxDelaySeconds was asked for
};

// A delay as typed by the streamer (console, panel): a plain decimal number
// of seconds, not negative; no hex, infinity or NaN. nullopt otherwise.
std::optional<double> parseDelaySeconds(std::string_view text);

// The one way to set the requested delay: `seconds` (finite, not negative)
// is capped at kMaxDelaySeconds and stored.
inline DelayRequest requestDelay(StatusValues& st, double seconds) {
  DelayRequest r{seconds, seconds > kMaxDelaySeconds};
  if (r.capped) r.seconds = kMaxDelaySeconds;
  st.delayNs.store(static_cast<int64_t>(r.seconds * 1e9));
  st.delayChanged.notify();
  return r;
}

// Seconds a dump removes when none are given.
inline constexpr int kDefaultDumpSeconds = 10;

struct DumpDone {
  std::int64_t dumpedMs = 0;  // stream actually removed (less when less was held)
  double delaySec = 0;        // the delay in force, unchanged
};

// The one way to dump: erases the last `seconds` (1 to the delay; none: 10,
// or the whole delay if shorter) that have not aired. Refused at delay 0,
// where nothing is held.
inline Result<DumpDone> requestDump(StatusValues& st, std::optional<int> seconds) {
  const int64_t delayNs = st.delayNs.load();
  if (delayNs <= 0) return Error("rien à effacer : pas de différé");
  const int64_t delayMs = delayNs / 1'000'000;
  int64_t ms = seconds ? int64_t(*seconds) * 1000 : int64_t(kDefaultDumpSeconds) * 1000;
  ms = std::min(std::max<int64_t>(ms, 1000), delayMs);
  DumpDone d;
  d.delaySec = double(delayNs) / 1e9;
  d.dumpedMs = st.dumpTargets.dump(ms);
  st.lastDumpMs.store(d.dumpedMs);
  st.dumpedTotalMs.fetch_add(d.dumpedMs);
  return d;
}

// A dump asked for at the keyboard (console, hot key) or from chat, done by
// requestDump and logged: ">>> Effacement : N s retirées du différé.", or a
// warning with the refusal.
Result<DumpDone> dumpAndLog(StatusValues& st, std::optional<int> seconds, Logger& log);

}  // namespace brivo
