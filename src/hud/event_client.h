#pragma once
// One event-stream client: a bounded queue of whole frames. The broadcaster
// offers frames without waiting; a full queue drops the frame and counts it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace brivo::hud {

// A frame is built once and shared by every client.
using Frame = std::shared_ptr<const std::string>;

class EventClient {
 public:
  static constexpr size_t kQueueFrames = 32;
  explicit EventClient(size_t capacity = kQueueFrames) : cap_(capacity) {}

  // Never blocks. False when the queue was full (the frame is dropped) or closed.
  bool offer(Frame f);
  // Next frame; nullptr when `timeout` passed first or the client is closed.
  Frame next(std::chrono::milliseconds timeout);
  // Wakes the writer for good.
  void close();
  bool closed() const;
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t delivered() const { return delivered_.load(); }

 private:
  const size_t cap_;
  mutable std::mutex mu_;  // guards q_, closed_
  std::condition_variable cv_;
  std::deque<Frame> q_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace brivo::hud
