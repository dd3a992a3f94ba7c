#pragma once
// Callbacks by id, and the change signal built on them.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace brivo {

// Callbacks added and removed by id, called under one lock: a callback runs
// with the list locked, so it must be short and must not add or remove
// callbacks itself. Once remove() returns, that callback never runs again.
template <class Fn>
class CallbackList {
 public:
  std::uint64_t add(Fn fn) {
    std::lock_guard lk(mu_);
    items_.emplace_back(next_, std::move(fn));
    return next_++;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(items_, [id](const auto& item) { return item.first == id; });
  }
  template <class Visit>
  void forEach(Visit&& visit) {
    std::lock_guard lk(mu_);
    for (const auto& item : items_) visit(item.second);
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, Fn>> items_;
};

// Calls back whoever listens when a value changes (any thread).
class ChangeSignal {
 public:
  using Callback = std::function<void()>;
  std::uint64_t listen(Callback cb) { return list_.add(std::move(cb)); }
  void stopListening(std::uint64_t id) { list_.remove(id); }
  void notify() {
    list_.forEach([](const Callback& cb) { cb(); });
  }

 private:
  CallbackList<Callback> list_;
};

}  // namespace brivo
