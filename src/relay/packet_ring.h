#pragma once
// A FIFO of packets on one array used round: once it has grown to what a
// stream needs, adding and removing allocate nothing. Not thread-safe.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "media/packet.h"

namespace brivo::relay {

class PacketRing {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  // i from the oldest (0) to the newest (size() - 1).
  const media::PacketPtr& operator[](std::size_t i) const { return slots_[at(i)]; }
  const media::PacketPtr& front() const { return slots_[head_]; }
  const media::PacketPtr& back() const { return slots_[at(size_ - 1)]; }

  void push_back(media::PacketPtr p) {
    if (size_ == slots_.size()) grow(slots_.empty() ? 64 : slots_.size() * 2);
    slots_[at(size_)] = std::move(p);
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void pop_back() {
    slots_[at(size_ - 1)].reset();
    --size_;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }
  // Gives back the storage beyond twice what is held (at least `floor` slots kept).
  void shrink(std::size_t floor = 64) {
    const std::size_t want = std::max(floor, size_ * 2);
    if (slots_.size() > want) grow(want);
  }

 private:
  std::size_t at(std::size_t i) const { return (head_ + i) % slots_.size(); }
  void grow(std::size_t n) {
    std::vector<media::PacketPtr> s(n);
    for (std::size_t i = 0; i < size_; ++i) s[i] = std::move(slots_[at(i)]);
    slots_ = std::move(s);
    head_ = 0;
  }

  std::vector<media::PacketPtr> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace brivo::relay
