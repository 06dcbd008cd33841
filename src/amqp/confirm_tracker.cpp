/*
 * Answers wait in settled_ by tag until Release can hand them on as an unbroken run after
 * released_.
 */
#include "amqp/confirm_tracker.hpp"

namespace telquist::amqp {

void ConfirmTracker::Settle(std::uint64_t deliveryTag, bool multiple, bool ack,
                            std::vector<Confirmation>& out) {
  if (deliveryTag > published_) return;
  if (multiple) {
    // An earlier single answer stands: with released_ 0 and tag 2 nacked, a multiple ack of 3
    // gives ack, nack, ack.
    for (std::uint64_t tag = released_ + 1; tag <= deliveryTag; ++tag)
      settled_.try_emplace(tag, ack);
  } else if (deliveryTag > released_) {
    settled_.try_emplace(deliveryTag, ack);
  }
  Release(out);
}

void ConfirmTracker::FailOutstanding(std::vector<Confirmation>& out) {
  // With every gap up to published_ filled, Release empties the map.
  for (std::uint64_t tag = released_ + 1; tag <= published_; ++tag)
    settled_.try_emplace(tag, false);
  Release(out);
}

void ConfirmTracker::Release(std::vector<Confirmation>& out) {
  for (auto it = settled_.begin(); it != settled_.end() && it->first == released_ + 1;
       it = settled_.erase(it)) {
    out.push_back(Confirmation{it->first, it->second});
    ++released_;
  }
}

}  // namespace telquist::amqp
