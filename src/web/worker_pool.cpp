#include "web/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brivo::web {

struct WorkerPool::State {
  explicit State(size_t max) : maxThreads(max < 1 ? 1 : max) {}
  const size_t maxThreads;
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

// The pool whose worker runs on this thread, if any.
thread_local const void* tCurrentPool = nullptr;

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads) : s_(std::make_shared<State>(maxThreads)) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lk(s_->mu);
  if (s_->stopping) return false;
  s_->queue.push_back(std::move(task));
  if (s_->queue.size() > s_->idle && s_->threads.size() < s_->maxThreads) {
    // The thread holds the state, so a worker that outlives the pool (stop()
    // called from a handler) still finds it.
    ++s_->idle;  // counted from now, so the next submit does not start another
    s_->threads.emplace_back([s = s_] {
      tCurrentPool = s.get();
      std::unique_lock lk(s->mu);
      for (;;) {
        s->cv.wait(lk, [&] { return s->stopping || !s->queue.empty(); });
        if (s->stopping) return;
        --s->idle;
        auto task = std::move(s->queue.front());
        s->queue.pop_front();
        lk.unlock();
        task();
        task = nullptr;  // captured state released outside the lock
        lk.lock();
        ++s->idle;
      }
    });
    return true;
  }
  lk.unlock();
  s_->cv.notify_one();
  return true;
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    threads.swap(s_->threads);
    dropped.swap(s_->queue);
  }
  s_->cv.notify_all();
  dropped.clear();
  for (auto& t : threads) {
    if (tCurrentPool == s_.get() && t.get_id() == std::this_thread::get_id()) {
      t.detach();
      continue;
    }
    t.join();
  }
}

}  // namespace brivo::web
