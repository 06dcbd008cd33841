#pragma once
// The broker component's record, shared by its connection, consumer and publisher files.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amqp/error.hpp"
#include "amqp/uri.hpp"
#include "component/rabbitmqbroker/config.hpp"
#include "component/rabbitmqbroker/node_round.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/logger.hpp"

namespace telquist::rabbitmqbroker {

inline core::Error ToError(const amqp::Error& error) {
  return core::Error(error.text);
}

class rabbitmqBroker final : public core::Component,
                             public Broker,
                             public std::enable_shared_from_this<rabbitmqBroker> {
 public:
  explicit rabbitmqBroker(Pauses pauses) : pauses(pauses) {}

  std::optional<core::Error> Configure(core::Service& service,
                                       const core::config::ConfigTree& configuration) override;
  std::optional<core::config::KeySchema> ConfigKeys() const override {
    return core::config::Section(kID, core::config::KeysOf<rabbitmqConfig>());
  }
  std::vector<std::string> DependsOn() const override { return {}; }
  std::vector<core::CommandLineFlag> Flags() const override { return {}; }
  std::string ID() const override { return std::string(kID); }
  asio::awaitable<void> Initialize(std::shared_ptr<core::RunningComponents> running,
                                   core::SignalPtr ready, core::SignalPtr stop,
                                   core::ChannelPtr<core::Error> errors) override;
  core::Logger Logger() const override { return logger; }

  // Every task runs on the one thread, so reading and replacing `client` is already indivisible.
  BrokerConnection Client() const override { return client; }
  const core::config::ConfigTree& Config() const override { return sectionConfig; }
  // The decoded section, with the expiration worked out.
  const rabbitmqConfig& Settings() const { return config; }
  void Consume(std::string consumerTag, DeliveryChannelPtr deliveries,
               core::ChannelPtr<core::Error> errors) override;
  void Publish(OutgoingChannelPtr outgoing, core::ChannelPtr<core::Error> errors) override;
  bool PublisherHeldByBroker() const override {
    return confirmsAwaitedOn && !confirmsAwaitedOn->IsClosed();
  }

 private:
  asio::awaitable<void> watchConnection(BrokerConnection connection);
  // The node the connection stored last went to, as log fields.
  void logNode(core::LogLevel level, const char* message, const NodeAttempt& node,
               const std::optional<core::Error>& error = std::nullopt) const;
  asio::awaitable<void> consume(std::string consumerTag, DeliveryChannelPtr deliveries,
                                core::ChannelPtr<core::Error> errors);
  asio::awaitable<void> publish(OutgoingChannelPtr outgoing, core::ChannelPtr<core::Error> errors);
  struct Publishing;
  // Publishes one message into the channel's window; one that the channel's close kept from
  // leaving is carried to the next channel, or dropped when it answers a request.
  asio::awaitable<void> publishOne(Publishing& publishing,
                                   std::shared_ptr<OutgoingMessage> message);
  // Settles the oldest message of the window by its confirmation: its origin acknowledged or
  // refused, or, unconfirmed for a lost link, the message carried to the next channel.
  void settle(Publishing& publishing, const amqp::Confirmation& confirmation);
  // A new AMQP channel on the connection stored last.
  asio::awaitable<std::expected<std::shared_ptr<amqp::Channel>, core::Error>> openChannel();
  // Logs `message` at Error with `error`, then hands the error to the core.
  asio::awaitable<void> fail(const char* message, core::Error error,
                             core::ChannelPtr<core::Error> errors);
  asio::awaitable<void> pause(std::chrono::steady_clock::duration length);
  // After a set-up step of the consumer or the publisher failed on `used`: the first failure on
  // a lost link pauses and says to set up again (true); any other is final, logged as `message`
  // and handed to the core (`fail`), and the task ends (false).
  asio::awaitable<bool> retryOrFail(const BrokerConnection& used, BrokerConnection& pausedFor,
                                    const char* message, core::Error error,
                                    core::ChannelPtr<core::Error> errors);
  // Starts `task` on the component's executor; an exception ending it is logged and sent on
  // `errors` as the component's error.
  void spawn(const char* name, asio::awaitable<void> task, core::ChannelPtr<core::Error> errors);

  BrokerConnection client;
  rabbitmqConfig config;
  core::config::ConfigTree sectionConfig;
  core::Logger logger;

  Pauses pauses;
  // The connection the publisher awaits confirmations on, while it takes no further message.
  // Held by the publisher meanwhile; a plain pointer spares the reference count per message.
  const amqp::Connection* confirmsAwaitedOn = nullptr;
  // The nodes from `url` or `urls`, parsed at the start of the run.
  std::optional<NodeRound> nodes;
  // The executor of the component's run; the tasks that Consume and Publish start run on it.
  std::optional<asio::any_io_executor> executor;
};

}  // namespace telquist::rabbitmqbroker
