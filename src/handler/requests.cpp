/*
 * Sorts the deliveries waiting in a channel into full-info requests, handed back as shared
 * pointers to be answered, and strays, which are dealt with on the spot. TakeBurst drives this.
 * AsksFullInfo decides by the opcode header, and RefuseStray counts, nacks and logs what fails
 * that test, with OpcodeOf choosing the words for the log.
 */
#include "handler/requests.hpp"

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "metrics/registry.hpp"

namespace telquist::handler {
namespace {

using rabbitmqbroker::BrokerDelivery;

// What a header that is no text holds, by the AMQP field type's name.
std::string TypeName(const amqp::FieldValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, amqp::Bytes>) {
          return "(byte array)";
        } else if constexpr (std::is_same_v<T, bool>) {
          // Tested ahead of the arithmetic branch: std::is_arithmetic_v<bool> is true, so in the
          // other order a boolean would be named "(number)".
          return "(boolean)";
        } else if constexpr (std::is_arithmetic_v<T>) {
          return "(number)";
        } else {
          return "(not text)";
        }
      },
      value.value);
}

}  // namespace

bool AsksFullInfo(const BrokerDelivery& delivery) {
  const auto opcode = delivery.headers.find(kOpcodeHeader);
  if (opcode == delivery.headers.end()) return false;
  // std::get_if gives null when the header holds another type, where std::get would throw.
  const auto* text = std::get_if<std::string>(&opcode->second.value);
  return text != nullptr && *text == kRequestFullInfo;
}

std::string OpcodeOf(const BrokerDelivery& delivery) {
  const auto opcode = delivery.headers.find(kOpcodeHeader);
  if (opcode == delivery.headers.end()) return "(none)";
  if (const auto* text = std::get_if<std::string>(&opcode->second.value)) {
    // Whoever sent it chose its length: a warning shows the start of it.
    constexpr std::size_t kShown = 64;
    // A text of 64 bytes is shown whole; one of 65 becomes its first 64 followed by "...".
    return text->size() <= kShown ? *text : text->substr(0, kShown) + "...";
  }
  return TypeName(opcode->second);
}

void RefuseStray(const core::Logger& logger, const BrokerDelivery& delivery) {
  metrics::Global().requestsStray.Inc();
  // A delivery made by hand has no channel to settle on.
  std::optional<core::Error> error;
  if (delivery.acknowledger && !delivery.acknowledger->Lost()) {
    // Neither multiple nor requeue: this tag alone is settled, and the broker does not queue it
    // again.
    error = delivery.acknowledger->Nack(delivery.deliveryTag, false, false);
  }
  const std::string opcode = OpcodeOf(delivery);
  logger.Warn("rejected message that is no request", core::LogField::String("opcode", opcode),
              core::LogField::Int("delivery-tag", static_cast<std::int64_t>(delivery.deliveryTag)),
              core::LogField::Err(error));
}

std::vector<repository::DeliveryPtr> TakeBurst(const core::Logger& logger, BrokerDelivery first,
                                               core::Channel<BrokerDelivery>& deliveries) {
  std::vector<repository::DeliveryPtr> burst;
  std::optional<BrokerDelivery> next = std::move(first);
  while (next) {
    if (AsksFullInfo(*next)) {
      // Moving from *next leaves the optional engaged; the loop ends only when TryReceive below
      // replaces it with an empty one.
      burst.push_back(std::make_shared<const BrokerDelivery>(std::move(*next)));
    } else {
      RefuseStray(logger, *next);
    }
    next = deliveries.TryReceive();
  }
  return burst;
}

}  // namespace telquist::handler
