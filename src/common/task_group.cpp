#include "common/task_group.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace brivo {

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
  {
    std::lock_guard sl(shared_->mu);
    ++shared_->active;
  }
  tasks_.push_back(Entry{std::jthread([fn = std::move(fn), done, sh = shared_](std::stop_token t) {
                           fn(t);
                           std::lock_guard sl(sh->mu);
                           done->store(true);
                           if (--sh->active == 0) sh->idle.notify_all();
                         }),
                         done});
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
  for (auto& e : all) e.thread.request_stop();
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
  // Checks the token every 50 ms rather than through a stop callback: with
  // mingw's GCC 12 a stop callback being destroyed while it runs can wait
  // forever (its semaphore misses the release), seen as stop() hanging.
  std::mutex m;
  std::condition_variable cv;
  const auto until = steady_clock::now() + std::min<nanoseconds>(d, hours(24 * 365));
  std::unique_lock lk(m);
  while (!token.stop_requested()) {
    const auto now = steady_clock::now();
    if (now >= until) break;
    cv.wait_for(lk, std::min<nanoseconds>(until - now, milliseconds(50)));
  }
  return !token.stop_requested();
}

}  // namespace brivo
