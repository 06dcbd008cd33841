#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "amqp/field_value.hpp"
#include "amqp/properties.hpp"
#include "base/error.hpp"

namespace telquist::rabbitmqbroker {

// Settles deliveries on the AMQP channel they arrived on (AMQP 0-9-1 basic.ack, basic.nack).
// Both calls return once the method is sent, or with the client's error when it cannot be, for
// instance because that channel has closed since the delivery arrived.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;

  virtual std::optional<core::Error> Ack(std::uint64_t deliveryTag, bool multiple) = 0;
  virtual std::optional<core::Error> Nack(std::uint64_t deliveryTag, bool multiple,
                                          bool requeue) = 0;
  // True once the channel has closed: the broker gives its unsettled deliveries back to their
  // queue and delivers them again, so they are not to be settled, nor answered, from here.
  virtual bool Lost() const { return false; }
};

// One message taken from the entry-point queue.
struct BrokerDelivery {
  amqp::FieldTable headers;
  std::string body;
  amqp::BasicProperties properties;
  // The number the broker gave the delivery on its consumer channel.
  std::uint64_t deliveryTag = 0;
  // The consumer channel the delivery arrived on; absent when the delivery was made by hand.
  std::shared_ptr<Acknowledger> acknowledger;
};

}  // namespace telquist::rabbitmqbroker
