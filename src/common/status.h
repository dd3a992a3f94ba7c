#pragma once
// Process-wide status values shared between the relay, the control server and
// the console. Each is one atomic value; no lock guards them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace brivo {

namespace relay {
struct Filler;  // a parsed filler clip
}

struct StatusValues {
  std::atomic<int64_t> delayNs{0};           // requested delay, never saved
  std::atomic<bool> stOBSConnected{false};   // OBS is publishing
  std::atomic<int> stMode{0};                // 0 live, 1 filler or replay
  std::atomic<bool> stFillerEnabled{false};
  std::atomic<bool> stHighlightsEnabled{false};
  std::atomic<std::shared_ptr<const std::string>> stRelayErr;  // null: no error
  std::atomic<std::shared_ptr<const relay::Filler>> activeFiller;
  std::atomic<bool> hlMineOnly{true};

  void setRelayErr(std::string e) {
    stRelayErr.store(std::make_shared<const std::string>(std::move(e)));
  }
  void clearRelayErr() { stRelayErr.store(nullptr); }
  std::string relayErr() const {
    auto p = stRelayErr.load();
    return p ? *p : std::string();
  }
};

}  // namespace brivo
