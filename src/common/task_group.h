#pragma once
// The one place background work runs: every task gets a thread of its own and
// a stop token; the group asks them all to stop and joins them on stop().
//
// Threads: spawn(), every() and stop() may be called from any thread,
// including from a task of the group (a task never waits for itself).
// Tasks that finish are reaped by the next spawn, so a long-lived group does
// not keep dead threads. After stop() has begun nothing new starts: spawn()
// returns false and the function is not run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace brivo {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskGroup() = default;
  // Same as stop().
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own. False (and nothing run) once stopping.
  bool spawn(Task fn);
  bool spawn(std::function<void()> fn);
  // Runs `fn` now and then every `period` until stop is requested; the wait
  // between two runs ends at once on stop.
  bool every(std::chrono::milliseconds period, std::function<void()> fn);
  // The same with the wait after each run asked of `period` (on the task's
  // thread): a poller with nothing to watch waits longer.
  bool every(std::function<std::chrono::milliseconds()> period, std::function<void()> fn);

  // Asks every task to stop (their tokens fire), then joins them all.
  // Idempotent: a later call returns at once. A task that calls stop() is
  // not waited for; it ends by itself.
  void stop();
  // Waits until every task started so far has finished, without asking them
  // to stop (tests, and services that drain before stopping). Never from a
  // task of the group.
  void waitIdle();
  bool stopping() const;
  size_t running() const;

  // Sleeps `d`, or less when `token` fires: false when it fired. On a task of
  // a group with that task's own token, the group's stop() wakes the sleep at
  // once; any other token is looked at every 50 ms.
  static bool sleepFor(std::stop_token token, std::chrono::nanoseconds d);

 private:
  // What a task touches when it ends: kept alive by the task itself, so a
  // task that stopped its own group can still finish after the group is gone.
  struct Shared {
    std::mutex mu;  // guards active
    std::condition_variable idle;
    size_t active = 0;
  };
  // What stop() signals after asking a task to stop, so that the task's
  // sleepFor() ends without looking at its token again and again.
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
  };
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<Waker> waker;
  };
  bool start(Task fn);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  mutable std::mutex mu_;  // guards tasks_, stopping_
  std::list<Entry> tasks_;
  bool stopping_ = false;
};

}  // namespace brivo
