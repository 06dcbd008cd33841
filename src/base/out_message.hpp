#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/delivery.hpp"
#include "base/error.hpp"

namespace telquist::rabbitmqbroker {

// A message handed to the publisher. It belongs to its producer until the outgoing channel hands
// it over, and to the publisher afterwards.
struct OutgoingMessage {
  std::string OperationCode;
  std::string RoutingKey;
  // The request this message answers; kept alive until the publisher has settled it.
  std::shared_ptr<const BrokerDelivery> Origin;
  std::string Body;
  // For the metrics: when the PBX event that caused this message was read (the epoch: none), and
  // when the message was last published.
  std::chrono::system_clock::time_point EventReadAt{};
  std::chrono::steady_clock::time_point PublishedAt{};

  // Settle the origin once the broker has confirmed (Ack) or refused (Nack) this message.
  // Without an origin there is nothing to settle and both succeed.
  std::optional<core::Error> Ack(bool multiple) const;
  std::optional<core::Error> Nack(bool multiple, bool requeue) const;
};

std::shared_ptr<OutgoingMessage> NewOutgoingMessage(std::string operationCode,
                                                    std::string routingKey,
                                                    std::shared_ptr<const BrokerDelivery> origin,
                                                    std::string body);

}  // namespace telquist::rabbitmqbroker
