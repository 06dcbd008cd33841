// The broker component's lookup, as its implementation defines it, for a tree that does not hold
// that implementation yet.
#include "core/component/rabbitmqbroker/rabbitmqbroker.hpp"

namespace telquist::rabbitmqbroker {

std::expected<BrokerPtr, core::Error> Get(core::Service& service) {
  auto component = service.Component(kID);
  if (!component) return std::unexpected(std::move(component.error()));
  auto broker = std::dynamic_pointer_cast<Broker>(*component);
  if (!broker) return std::unexpected(core::Error("component rabbitmq-broker is not the broker"));
  return broker;
}

}  // namespace telquist::rabbitmqbroker
