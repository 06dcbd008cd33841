#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace telquist::amqp {

// One publisher confirmation: the publish sequence number (1 for the first message after
// Confirm.Select) and whether the broker took the message.
struct Confirmation {
  std::uint64_t deliveryTag = 0;
  bool ack = false;
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// Turns the broker's basic.ack / basic.nack (possibly "multiple", possibly out of order across
// queues) into one confirmation per published message, released strictly in publish order.
class ConfirmTracker {
 public:
  // The sequence number of the next message, counted from 1.
  std::uint64_t Publish() { return ++published_; }

  // Records the broker's answer; appends to `out` every confirmation now ready, in order. Tags
  // never published or already settled are ignored.
  void Settle(std::uint64_t deliveryTag, bool multiple, bool ack, std::vector<Confirmation>& out);

  // The channel closed: every message not yet confirmed counts as refused.
  void FailOutstanding(std::vector<Confirmation>& out);

  std::uint64_t Published() const noexcept { return published_; }
  std::uint64_t Outstanding() const noexcept { return published_ - released_; }

 private:
  void Release(std::vector<Confirmation>& out);

  std::uint64_t published_ = 0;
  std::uint64_t released_ = 0;             // every tag <= released_ has been handed out
  std::map<std::uint64_t, bool> settled_;  // answers above released_ + 1, waiting for their turn
};

}  // namespace telquist::amqp
