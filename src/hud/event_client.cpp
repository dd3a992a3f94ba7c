#include "hud/event_client.h"

namespace brivo::hud {

bool EventClient::offer(Frame f) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (q_.size() >= cap_) {
      dropped_.fetch_add(1);
      return false;
    }
    q_.push_back(std::move(f));
  }
  cv_.notify_one();
  return true;
}

Frame EventClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
  if (closed_ || q_.empty()) return nullptr;
  Frame f = std::move(q_.front());
  q_.pop_front();
  delivered_.fetch_add(1);
  return f;
}

void EventClient::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
  }
  cv_.notify_all();
}

bool EventClient::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace brivo::hud
