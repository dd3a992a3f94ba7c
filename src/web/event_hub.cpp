#include "web/event_hub.h"

#include <algorithm>

namespace brivo::web {

Frame dataFrame(std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 8);
  f += "data: ";
  f += payload;
  f += "\n\n";
  return std::make_shared<const std::string>(std::move(f));
}

bool EventClient::offer(Frame f) {
  std::function<void()> ready;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (q_.size() >= cap_) {
      dropped_.fetch_add(1);
      return false;
    }
    q_.push_back(std::move(f));
    ready = std::move(onReady_);
    onReady_ = nullptr;
  }
  if (ready) ready();
  return true;
}

Frame EventClient::take(std::function<void()> onReady) {
  std::lock_guard lk(mu_);
  if (!q_.empty()) {
    Frame f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  if (!closed_) onReady_ = std::move(onReady);
  return nullptr;
}

void EventClient::close() {
  std::function<void()> ready;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    q_.clear();
    ready = std::move(onReady_);
    onReady_ = nullptr;
  }
  if (ready) ready();
}

bool EventClient::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

EventHub::EventHub(EventHubOptions opts) : opts_(std::move(opts)) {}

void EventHub::setOptions(EventHubOptions opts) {
  std::lock_guard lk(mu_);
  opts_ = std::move(opts);
}

EventHubOptions EventHub::options() const {
  std::lock_guard lk(mu_);
  return opts_;
}

void EventHub::setInitialFrame(std::function<Frame()> build) {
  std::lock_guard lk(mu_);
  initial_ = std::move(build);
}

void EventHub::publish(Frame f) {
  std::vector<std::shared_ptr<EventClient>> clients;
  {
    std::lock_guard lk(mu_);
    clients = clients_;
  }
  for (auto& c : clients)
    if (!c->offer(f) && !c->closed()) dropped_.fetch_add(1);
}

std::shared_ptr<EventClient> EventHub::subscribe() {
  std::lock_guard lk(mu_);
  if (clients_.size() >= opts_.maxClients) return nullptr;
  auto c = std::make_shared<EventClient>(std::max<size_t>(opts_.queueFrames, 1));
  // Queued under the hub's lock: no later publish() can overtake it.
  if (initial_)
    if (Frame f = initial_()) c->offer(std::move(f));
  clients_.push_back(c);
  return c;
}

void EventHub::unsubscribe(const std::shared_ptr<EventClient>& c) {
  c->close();
  std::lock_guard lk(mu_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

void EventHub::closeAll() {
  std::vector<std::shared_ptr<EventClient>> clients;
  {
    std::lock_guard lk(mu_);
    clients = clients_;
  }
  for (auto& c : clients) c->close();
}

size_t EventHub::clientCount() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

}  // namespace brivo::web
