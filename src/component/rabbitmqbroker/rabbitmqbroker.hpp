#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "amqp/connection.hpp"
#include "base/delivery.hpp"
#include "base/error.hpp"
#include "base/out_message.hpp"
#include "core/channel.hpp"
#include "core/component.hpp"
#include "core/config/tree.hpp"
#include "core/service.hpp"

namespace telquist::rabbitmqbroker {

inline constexpr std::string_view kID = "rabbitmq-broker";

// The broker component's current AMQP connection; replaced after each reconnect.
using BrokerConnection = std::shared_ptr<amqp::Connection>;
using DeliveryChannelPtr = core::ChannelPtr<BrokerDelivery>;
using OutgoingChannelPtr = core::ChannelPtr<std::shared_ptr<OutgoingMessage>>;

// What the broker component offers the handler.
class Broker {
 public:
  virtual ~Broker() = default;

  // The current connection (the one stored last); none before the first connect.
  virtual BrokerConnection Client() const = 0;
  // The section "rabbitmq-broker" of the configuration.
  virtual const core::config::ConfigTree& Config() const = 0;
  // Starts the consumer of the entry-point queue and returns at once. Deliveries go to
  // `deliveries`; the task sends at most one error, as its last act, on `errors`.
  virtual void Consume(std::string consumerTag, DeliveryChannelPtr deliveries,
                       core::ChannelPtr<core::Error> errors) = 0;
  // Starts the publisher and returns at once: it takes messages from `outgoing` in order,
  // publishes each in confirm mode with up to publish-target.in-flight of them unconfirmed, and
  // settles each one's origin by its confirmation. At most one error, last, on `errors`.
  virtual void Publish(OutgoingChannelPtr outgoing, core::ChannelPtr<core::Error> errors) = 0;
  // True while the publisher takes nothing more only because it waits for the broker's
  // confirmations on a live connection (a memory alarm holds them back, say).
  virtual bool PublisherHeldByBroker() const { return false; }
};

using BrokerPtr = std::shared_ptr<Broker>;

// How long the component's tasks wait before trying again.
struct Pauses {
  // The consumer and publisher after losing their AMQP channel.
  std::chrono::steady_clock::duration restart = std::chrono::seconds(5);
  // The reconnect watcher between two connect attempts.
  std::chrono::steady_clock::duration reconnect = std::chrono::seconds(1);
  // The consumer after the broker refused its Basic.Consume (say, an exclusive consumer holds
  // the queue): the refusal may last, and retrying at once would hammer the broker.
  std::chrono::steady_clock::duration consumeRefused = std::chrono::seconds(1);
  // The most one round over several broker nodes takes when some hang: with the reconnect pause
  // before it, it ends well before the consumer and publisher give up on a lost connection
  // (restart), leaving room for a slow login.
  std::chrono::steady_clock::duration round = std::chrono::seconds(3);
};

// A new, unconfigured broker component.
core::ComponentPtr Create();
// The same with other pauses; for tests, which need not wait whole seconds.
core::ComponentPtr Create(Pauses pauses);

// The broker component of `service`; the service's error, unchanged, when it has none.
std::expected<BrokerPtr, core::Error> Get(core::Service& service);

}  // namespace telquist::rabbitmqbroker
