#pragma once
// Process-wide status values, shared by the relay, the control server, the
// console and the features. Each is one atomic value; no lock guards them
// (the change signal keeps its own).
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

namespace brivo {

// The largest delay that can be requested, in seconds.
inline constexpr int kMaxDelaySeconds = 300;

// Calls back whoever listens when a value changes (any thread). A callback
// runs with the list locked: it must be short and must not listen or stop
// listening itself. Once stopListening() returns, its callback never runs again.
class ChangeSignal {
 public:
  using Callback = std::function<void()>;
  std::uint64_t listen(Callback cb) {
    std::lock_guard lk(mu_);
    listeners_.emplace_back(next_, std::move(cb));
    return next_++;
  }
  void stopListening(std::uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }
  void notify() {
    std::lock_guard lk(mu_);
    for (const auto& l : listeners_) l.second();
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, Callback>> listeners_;
};

struct StatusValues {
  std::atomic<int64_t> delayNs{0};  // requested delay (at most kMaxDelaySeconds), never saved
  ChangeSignal delayChanged;        // told by requestDelay()
  std::atomic<bool> stOBSConnected{false};  // OBS is publishing
  std::atomic<int> stMode{0};               // 0 live, 1 filler or replay
  std::atomic<bool> stFillerEnabled{false};
  std::atomic<bool> stHighlightsEnabled{false};                // the buffer feeds the ring
  std::atomic<std::shared_ptr<const std::string>> stRelayErr;  // null: no error
  std::atomic<bool> hlMineOnly{true};  // highlights setting, carried for the features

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

}  // namespace brivo
