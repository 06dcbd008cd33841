/*
 * Builds outgoing messages and settles the delivery each one answers, by passing the origin's
 * delivery tag to its acknowledger and returning that call's result.
 */
#include "base/out_message.hpp"

#include <utility>

namespace telquist::rabbitmqbroker {
namespace {

constexpr const char* kNotInitialized = "delivery not initialized";

}  // namespace

std::optional<core::Error> OutgoingMessage::Ack(bool multiple) const {
  if (!Origin) return std::nullopt;
  // Reported as an error rather than success, because the origin exists but nothing can settle it.
  if (!Origin->acknowledger) return core::Error(kNotInitialized);
  return Origin->acknowledger->Ack(Origin->deliveryTag, multiple);
}

std::optional<core::Error> OutgoingMessage::Nack(bool multiple, bool requeue) const {
  if (!Origin) return std::nullopt;
  if (!Origin->acknowledger) return core::Error(kNotInitialized);
  // In AMQP, multiple extends this to earlier unsettled deliveries on the channel: tag 7 also
  // covers 5 and 6.
  return Origin->acknowledger->Nack(Origin->deliveryTag, multiple, requeue);
}

std::shared_ptr<OutgoingMessage> NewOutgoingMessage(std::string operationCode,
                                                    std::string routingKey,
                                                    std::shared_ptr<const BrokerDelivery> origin,
                                                    std::string body) {
  // EventReadAt and PublishedAt keep their epoch defaults here.
  auto message = std::make_shared<OutgoingMessage>();
  message->OperationCode = std::move(operationCode);
  message->RoutingKey = std::move(routingKey);
  message->Origin = std::move(origin);
  message->Body = std::move(body);
  return message;
}

}  // namespace telquist::rabbitmqbroker
