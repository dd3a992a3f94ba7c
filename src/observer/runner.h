#pragma once
// The automatic observer at work: each pass reads the HUD's state and
// options, asks the decision logic, and presses the chosen player's slot key
// while the game has the focus (or records a suggestion). Its status (focus
// and the last actions) is the `auto_obs` member of the HUD payload.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "observer/autoobs.h"
#include "platform/game_input.h"

namespace brivo::observer {

inline constexpr size_t kMaxActions = 8;
inline constexpr std::chrono::milliseconds kPassEvery{80};
// Between two passes while the observer is off: it only looks whether it was turned on.
inline constexpr std::chrono::milliseconds kOffPassEvery{250};
// The same before the game has sent any state.
inline constexpr std::chrono::milliseconds kNoGamePassEvery{1000};

class AutoObserver {
 public:
  // `onChange` publishes the HUD payload (called without the lock held);
  // `debug` logs the scores (at most once a second).
  AutoObserver(platform::GameInput& input, LoggerPtr log, std::function<void()> onChange,
               bool debug = false);

  // One pass at `now`; `state` may be null (no game state yet).
  void pass(const json* state, const json& options, Clock::time_point now);
  // {"cs2Focused": bool, "actions": [{"t", "label", "done"}...]}, newest first.
  json status() const;
  // The observer was on at the last pass (the pass's task only).
  bool on() const { return wasOn_; }

 private:
  void switchTo(const AoSwitch& s, bool keys, bool focused, Clock::time_point now);
  void action(std::string label, bool done);

  platform::GameInput& input_;
  const LoggerPtr log_;
  const std::function<void()> onChange_;
  const bool debug_;

  // Used by the pass only (one task).
  AutoObserverLogic logic_;
  bool wasOn_ = false;
  bool pauseLogged_ = false;
  Clock::time_point lastPauseLog_{};
  bool debugLogged_ = false;
  Clock::time_point lastDebugLog_{};

  mutable std::mutex mu_;  // guards focused_, actions_
  bool focused_ = false;
  std::deque<json> actions_;
};

}  // namespace brivo::observer
