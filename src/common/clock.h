#pragma once
// Injectable time source. Code whose behaviour depends on time takes a Clock&
// so tests can run it under a FakeClock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brivo {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual void sleepFor(Duration d) = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  void sleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

// Time only moves when told; sleepFor advances it by the asked amount, so a
// loop that sleeps runs as fast as the CPU allows with exact timings.
class FakeClock : public Clock {
 public:
  FakeClock() : now_(TimePoint{} + std::chrono::hours(1)) {}
  TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lk(mu_);
    return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56) +
           (now_ - TimePoint{});
  }
  void sleepFor(Duration d) override { advance(d); }
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

}  // namespace brivo
