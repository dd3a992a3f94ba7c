#pragma once
// An event-stream hub (text/event-stream) any feature can feed: a frame is
// built once and shared by every client; each client has its own bounded
// queue, and a client that reads too slowly loses frames (counted) without
// ever slowing the publisher or the other clients.
//
// Threads: publish() and the counters may be called from any thread.
// publish() copies the client list under the hub's small lock and offers the
// frame outside it (the broadcast of Beast's chat-server example). The
// initial-frame builder runs with the hub's lock held, so that no frame
// published after it can reach the new client before it: it may take the
// feature's own lock (lock order: hub, then feature), and the feature must
// therefore never call publish() or subscribe() while holding that lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brivo::web {

// One whole event-stream message, e.g. "data: {...}\n\n".
using Frame = std::shared_ptr<const std::string>;

// "data: " + payload + "\n\n" (the payload must hold no line break).
Frame dataFrame(std::string_view payload);

// One connected client: a bounded queue of frames.
class EventClient {
 public:
  explicit EventClient(size_t capacity) : cap_(capacity) {}

  // Never blocks. False when the queue is full (the frame is dropped and
  // counted) or the client is closed.
  bool offer(Frame f);
  // The next queued frame, or nullptr when there is none; then `onReady` is
  // called once (from the offering thread) when the next frame arrives or
  // the client is closed.
  Frame take(std::function<void()> onReady);
  // Ends the client for good: queued frames are dropped, the waiter woken.
  void close();
  bool closed() const;
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  const size_t cap_;
  mutable std::mutex mu_;  // guards q_, closed_, onReady_
  std::deque<Frame> q_;
  bool closed_ = false;
  std::function<void()> onReady_;
  std::atomic<std::uint64_t> dropped_{0};
};

struct EventHubOptions {
  size_t queueFrames = 32;  // frames waiting per client
  size_t maxClients = 64;   // clients at once; more get 503
  // A comment line is sent this often, so a client that went away is
  // noticed even while nothing is published.
  std::chrono::milliseconds keepAlive{15000};
  // The text of the 503 answer past maxClients.
  std::string busyText = "trop de clients connectés au flux d'événements";
};

class EventHub {
 public:
  explicit EventHub(EventHubOptions opts = {});
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Changes the limits for clients that connect from now on.
  void setOptions(EventHubOptions opts);
  EventHubOptions options() const;
  // What a new client receives first (nothing when unset or null).
  void setInitialFrame(std::function<Frame()> build);

  // Offers `f` to every client without waiting.
  void publish(Frame f);

  // A new client holding the initial frame; nullptr when maxClients are
  // already connected.
  std::shared_ptr<EventClient> subscribe();
  void unsubscribe(const std::shared_ptr<EventClient>& c);
  // Closes every client (their streams end).
  void closeAll();

  size_t clientCount() const;
  // Frames dropped for slow clients since the hub was made.
  std::uint64_t droppedFrames() const { return dropped_.load(); }

 private:
  mutable std::mutex mu_;  // guards opts_, initial_, clients_
  EventHubOptions opts_;
  std::function<Frame()> initial_;
  std::vector<std::shared_ptr<EventClient>> clients_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace brivo::web
