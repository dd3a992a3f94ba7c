#pragma once
// The threads that run route handlers: started on demand up to a maximum, so
// a handler that blocks for seconds holds one thread and nothing else.
// Internal to the web folder.
#include <cstddef>
#include <functional>
#include <memory>

namespace brivo::web {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker thread, in submission order when all are busy.
  // False (the task is dropped) once stop() has begun.
  bool submit(std::function<void()> task);
  // Drops the tasks still queued, waits for the running ones and joins the
  // threads. From a worker thread, that thread is left to finish on its own.
  // Idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace brivo::web
