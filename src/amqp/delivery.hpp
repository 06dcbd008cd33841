#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "amqp/error.hpp"
#include "amqp/field_value.hpp"
#include "amqp/properties.hpp"

namespace telquist::amqp {

class Channel;

// One message pushed by the broker to a consumer. The headers are taken out of the properties
// (properties.headers stays empty) so that both can be handed on without copying; the body is
// moved in once and can be moved out again.
struct Delivery {
  FieldTable headers;
  std::string body;
  BasicProperties properties;
  std::uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routingKey;
  std::string consumerTag;
  // The channel the message arrived on; acknowledgements must travel on it.
  std::shared_ptr<Channel> acknowledger;

  std::optional<Error> Ack(bool multiple = false) const;
  std::optional<Error> Nack(bool multiple = false, bool requeue = false) const;
};

}  // namespace telquist::amqp
