#include "common/task_group.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace brivo {

namespace {
// The waker and the token of the group task running on this thread, if any.
// Plain pointers, into the task's own frame: a thread-local with a destructor
// (a std::stop_token) is destroyed at thread exit, which mingw's thread-local
// storage can do after freeing it (Brivo crashed there under Wine).
struct CurrentTask {
  void* waker = nullptr;
  const std::stop_token* token = nullptr;
};
static_assert(std::is_trivially_destructible_v<CurrentTask>);
thread_local CurrentTask tlTask;
}  // namespace

TaskGroup::~TaskGroup() { stop(); }

bool TaskGroup::spawn(std::function<void()> fn) {
  return start([fn = std::move(fn)](std::stop_token) { fn(); });
}

bool TaskGroup::spawn(Task fn) { return start(std::move(fn)); }

bool TaskGroup::every(std::chrono::milliseconds period, std::function<void()> fn) {
  return start([period, fn = std::move(fn)](std::stop_token token) {
    while (!token.stop_requested()) {
      fn();
      if (!sleepFor(token, period)) return;
    }
  });
}

bool TaskGroup::every(std::function<std::chrono::milliseconds()> period, std::function<void()> fn) {
  return start([period = std::move(period), fn = std::move(fn)](std::stop_token token) {
    while (!token.stop_requested()) {
      fn();
      if (!sleepFor(token, period())) return;
    }
  });
}

bool TaskGroup::start(Task fn) {
  std::list<Entry> finished;
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto waker = std::make_shared<Waker>();
  {
    std::lock_guard sl(shared_->mu);
    ++shared_->active;
  }
  tasks_.push_back(
      Entry{std::jthread([fn = std::move(fn), done, waker, sh = shared_](std::stop_token t) {
              tlTask = CurrentTask{waker.get(), &t};
              fn(t);
              tlTask = CurrentTask{};
              std::lock_guard sl(sh->mu);
              done->store(true);
              if (--sh->active == 0) sh->idle.notify_all();
            }),
            done, waker});
  // `finished` is joined on leaving: those threads have returned already.
  return true;
}

void TaskGroup::stop() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    all.swap(tasks_);
  }
  for (auto& e : all) {
    e.thread.request_stop();
    // Under the waker's lock: a sleepFor() between its look at the token and
    // its wait cannot miss this.
    std::lock_guard wl(e.waker->mu);
    e.waker->cv.notify_all();
  }
  for (auto& e : all) {
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();  // a task stopping its own group: it ends by itself
    } else if (e.thread.joinable()) {
      e.thread.join();
    }
  }
}

void TaskGroup::waitIdle() {
  std::unique_lock lk(shared_->mu);
  shared_->idle.wait(lk, [&] { return shared_->active == 0; });
}

bool TaskGroup::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

size_t TaskGroup::running() const {
  std::lock_guard lk(shared_->mu);
  return shared_->active;
}

bool TaskGroup::sleepFor(std::stop_token token, std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + std::min<nanoseconds>(d, hours(24 * 365));
  if (tlTask.waker && tlTask.token && token == *tlTask.token) {
    // The group's stop() notifies this task's waker after asking it to stop:
    // a plain wait, woken by nothing else. (No stop callback: with mingw's
    // GCC 12 one being destroyed while it runs can wait forever.)
    auto* w = static_cast<Waker*>(tlTask.waker);
    std::unique_lock lk(w->mu);
    w->cv.wait_until(lk, until, [&] { return token.stop_requested(); });
    return !token.stop_requested();
  }
  // Another token: looked at every 50 ms.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  while (!token.stop_requested()) {
    const auto now = steady_clock::now();
    if (now >= until) break;
    cv.wait_for(lk, std::min<nanoseconds>(until - now, milliseconds(50)));
  }
  return !token.stop_requested();
}

}  // namespace brivo
