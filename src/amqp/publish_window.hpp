#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "amqp/confirm_tracker.hpp"

namespace telquist::amqp {

// What a publisher has unconfirmed on one channel in confirm mode: up to a fixed number of items,
// each with its publish sequence number, oldest first. The channel hands out confirmations one per
// published message and strictly in publish order (ConfirmTracker), so each one settles the
// oldest item; a channel that ends hands out the rest as not confirmed, still in order.
//
// A ring of fixed size: publishing and settling allocate nothing.
template <class T>
class PublishWindow {
 public:
  explicit PublishWindow(std::size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}

  std::size_t Capacity() const noexcept { return ring_.size(); }
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  bool Full() const noexcept { return size_ == ring_.size(); }

  // The sequence number of the oldest item; nothing when the window is empty.
  std::optional<std::uint64_t> Oldest() const {
    if (Empty()) return std::nullopt;
    return ring_[head_].sequence;
  }

  // An item just published with its sequence number; refused (false) when the window is full.
  bool Published(std::uint64_t sequence, T item) {
    if (Full()) return false;
    Entry& entry = ring_[(head_ + size_) % ring_.size()];
    entry.sequence = sequence;
    entry.item = std::move(item);
    ++size_;
    return true;
  }

  // The item `confirmation` settles; nothing when it is not the oldest one's (a confirmation of
  // some earlier channel's message, say).
  std::optional<T> Settle(const Confirmation& confirmation) {
    if (Empty() || ring_[head_].sequence != confirmation.deliveryTag) return std::nullopt;
    std::optional<T> item(std::move(ring_[head_].item));
    ring_[head_].item = T();
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return item;
  }

 private:
  struct Entry {
    std::uint64_t sequence = 0;
    T item{};
  };
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace telquist::amqp
