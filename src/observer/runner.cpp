#include "observer/runner.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/fileio.h"

namespace brivo::observer {

namespace {

std::string timeOfDay() {
  auto lt = platform::localTime(std::time(nullptr));
  return fmt::format("{:02}:{:02}:{:02}", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

}  // namespace

AutoObserver::AutoObserver(platform::GameInput& input, LoggerPtr log,
                           std::function<void()> onChange, bool debug)
    : input_(input),
      log_(log ? std::move(log) : makeNullLogger()),
      onChange_(std::move(onChange)),
      debug_(debug) {}

void AutoObserver::pass(const json* state, const json& options, Clock::time_point now) {
  if (!aoEnabled(options)) {
    wasOn_ = false;
    return;
  }
  if (!state) return;
  if (!wasOn_) {
    // What happened before the observer was on is not news.
    logic_.seed(*state, now);
    wasOn_ = true;
  }
  AoOptions o = aoOptionsFrom(options);
  bool focused = input_.gameFocused();
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = focused != focused_;
    focused_ = focused;
  }
  if (changed && onChange_) onChange_();
  auto decision = logic_.decide(*state, o, now);
  if (debug_ && !logic_.lastScores().empty() &&
      (!debugLogged_ || now - lastDebugLog_ >= std::chrono::seconds(1))) {
    debugLogged_ = true;
    lastDebugLog_ = now;
    for (const auto& line : logic_.lastScores()) log_->info("{}", line);
  }
  if (decision) switchTo(*decision, o.switchKeys, focused, now);
}

void AutoObserver::switchTo(const AoSwitch& s, bool keys, bool focused, Clock::time_point now) {
  if (s.slot < 0) return;
  if (!keys) {
    logic_.switched(s.slot, now);
    action(fmt::format("Suggestion : {} ({})", s.name, s.reason), false);
    return;
  }
  if (!focused) {
    if (pauseLogged_ && now - lastPauseLog_ <= std::chrono::seconds(5)) return;
    pauseLogged_ = true;
    lastPauseLog_ = now;
    action(fmt::format("En pause (CS2 pas actif) : {} ({})", s.name, s.reason), false);
    return;
  }
  auto scan = aoSlotScan(s.slot);
  if (!scan || !input_.tapScanCode(*scan, std::chrono::milliseconds(25))) return;
  logic_.switched(s.slot, now);
  action(fmt::format("POV -> {} ({})", s.name, s.reason), true);
  log_->info("HUD réalisateur : POV -> {} ({}, slot {})", s.name, s.reason, s.slot);
}

void AutoObserver::action(std::string label, bool done) {
  {
    std::lock_guard lk(mu_);
    actions_.push_front(json{{"t", timeOfDay()}, {"label", std::move(label)}, {"done", done}});
    while (actions_.size() > kMaxActions) actions_.pop_back();
  }
  if (onChange_) onChange_();
}

json AutoObserver::status() const {
  std::lock_guard lk(mu_);
  json a = json::array();
  for (const auto& e : actions_) a.push_back(e);
  return json{{"cs2Focused", focused_}, {"actions", a}};
}

}  // namespace brivo::observer
