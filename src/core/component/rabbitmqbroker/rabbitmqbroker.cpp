/*
 * Keeps the service's link to the message broker. Configure reads the settings; Initialize opens
 * the first connection, signals ready, starts a watcher and waits for stop. The watcher replaces
 * the shared `client` after a loss, and openChannel takes whatever connection is there at the
 * time. Consume and Publish start their coroutines on the executor that Initialize stores, so they
 * do nothing but log an error before it runs.
 */
#include "core/component/rabbitmqbroker/rabbitmqbroker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "amqp/channel.hpp"
#include "core/component/rabbitmqbroker/broker_component.hpp"
#include "core/spawn.hpp"
#include "metrics/registry.hpp"

namespace telquist::rabbitmqbroker {

using core::LogField;

// AMQP carries a message's expiration as a text in milliseconds, hence the three zeros: 30 gives
// "30000". Zero gives an empty text, for which the publisher sets no expiration.
std::string Expiration(std::int64_t ttlSeconds) {
  // Appending the zeros cannot overflow, whatever the configured number.
  return ttlSeconds == 0 ? std::string() : std::to_string(ttlSeconds) + "000";
}

std::optional<core::Error> rabbitmqBroker::Configure(
    core::Service& service, const core::config::ConfigTree& configuration) {
  logger = service.Logger().With("component", kID);
  auto section = configuration.Sub(kID);
  if (!section) return core::Error("missing configuration for component: " + std::string(kID));
  if (auto error = section->Decode(config)) return error;
  config.PublishTarget.expiration = Expiration(section->ReadInt("publish-target.message-ttl"));
  // Moved last, because the lines above still read from the section.
  sectionConfig = std::move(*section);
  return std::nullopt;
}

asio::awaitable<void> rabbitmqBroker::Initialize(std::shared_ptr<core::RunningComponents> running,
                                                 core::SignalPtr ready, core::SignalPtr stop,
                                                 core::ChannelPtr<core::Error> errors) {
  const core::RunDone done(running);
  // Holds the component while this coroutine is suspended, since it goes on using the members
  // after each wait.
  const auto keepAlive = shared_from_this();
  // Stored before anything is spawned, because spawn() dereferences it. That it is set shows only
  // that the run has begun, not that a connection exists.
  executor = co_await asio::this_coro::executor;

  auto parsed = amqp::ParseUri(config.URL);
  if (!parsed) {
    core::Error error = ToError(parsed.error());
    co_await fail("parse rabbitmq url error", std::move(error), errors);
    co_return;
  }
  uri = std::move(*parsed);

  logger.Info("connecting...", LogField::String("scheme", uri.scheme),
              LogField::String("host", uri.host), LogField::Int("port", uri.port),
              LogField::String("virtual-host", uri.vhost));
  auto connection = co_await amqp::Connection::Open(uri);
  (connection ? metrics::Global().brokerConnects : metrics::Global().brokerConnectFailures).Inc();
  if (!connection) {
    core::Error error = ToError(connection.error());
    co_await fail("connection error", std::move(error), errors);
    co_return;
  }
  // Must be in place before ready is closed: whoever waits for ready may ask for a channel at
  // once, and openChannel refuses while there is no client.
  client = std::move(*connection);
  logger.Info("connected");
  ready->Close();

  spawn("reconnect watcher", watchConnection(client), errors);

  (void)co_await stop->Receive();
  logger.Info("shutdown signal received...");
  logger.Info("disconnecting...");
  // A copy, because the watcher may assign `client` while the close is awaited.
  const BrokerConnection current = client;
  (void)co_await current->Close();
  logger.Info("disconnected");
}

asio::awaitable<void> rabbitmqBroker::watchConnection(BrokerConnection connection) {
  for (;;) {
    const amqp::CloseNotice notice = co_await connection->WaitClosed();
    // A close without an error ends the watch; only one with an error leads to a reconnect.
    if (!notice.error) {
      logger.Info("connection closed");
      co_return;
    }
    logger.Warn("connection closed, try to reconnect", LogField::Err(ToError(*notice.error)));
    // Tries without limit, pausing before each attempt, the first included. Until one succeeds,
    // `client` remains the lost connection rather than null, which lets the publisher recognise
    // the loss with IsClosed().
    for (;;) {
      co_await pause(pauses.reconnect);
      auto reconnected = co_await amqp::Connection::Open(uri);
      (reconnected ? metrics::Global().brokerConnects : metrics::Global().brokerConnectFailures)
          .Inc();
      if (reconnected) {
        // The outer loop goes on to watch this new connection.
        connection = std::move(*reconnected);
        break;
      }
      logger.Info("reconnect error", LogField::Err(ToError(reconnected.error())));
    }
    client = connection;
    logger.Info("reconnect success");
  }
}

asio::awaitable<std::expected<std::shared_ptr<amqp::Channel>, core::Error>>
rabbitmqBroker::openChannel() {
  // The local copy keeps this connection alive across the wait, even if the watcher replaces
  // `client` meanwhile.
  const BrokerConnection connection = client;
  if (!connection) co_return std::unexpected(core::Error("not connected to the broker"));
  auto channel = co_await connection->OpenChannel();
  if (!channel) co_return std::unexpected(ToError(channel.error()));
  co_return std::move(*channel);
}

// Logs first, as sending moves the error away. It does not end the caller, which must return by
// itself afterwards.
asio::awaitable<void> rabbitmqBroker::fail(const char* message, core::Error error,
                                           core::ChannelPtr<core::Error> errors) {
  logger.Error(message, LogField::Err(error));
  co_await errors->Send(std::move(error));
}

asio::awaitable<void> rabbitmqBroker::pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Needs `executor` to be set and the component to be owned by a shared_ptr, as Create arranges;
// otherwise shared_from_this() throws.
void rabbitmqBroker::spawn(const char* name, asio::awaitable<void> task,
                           core::ChannelPtr<core::Error> errors) {
  core::SpawnTask(*executor, std::move(task), core::TaskReport{name, logger, std::move(errors)},
                  shared_from_this());
}

void rabbitmqBroker::Consume(std::string consumerTag, DeliveryChannelPtr deliveries,
                             core::ChannelPtr<core::Error> errors) {
  // The refusal is only logged: nothing is sent on `errors`, so the caller does not learn of it
  // there.
  if (!executor) {
    logger.Error("consume before the component runs");
    return;
  }
  spawn("consumer", consume(std::move(consumerTag), std::move(deliveries), errors), errors);
}

void rabbitmqBroker::Publish(OutgoingChannelPtr outgoing, core::ChannelPtr<core::Error> errors) {
  if (!executor) {
    logger.Error("publish before the component runs");
    return;
  }
  spawn("publisher", publish(std::move(outgoing), errors), errors);
}

core::ComponentPtr Create() {
  return Create(Pauses{});
}

core::ComponentPtr Create(Pauses pauses) {
  return std::make_shared<rabbitmqBroker>(pauses);
}

std::expected<BrokerPtr, core::Error> Get(core::Service& service) {
  auto component = service.Component(kID);
  if (!component) return std::unexpected(std::move(component.error()));
  // Casts across from Component to the Broker interface; the result is null when the component
  // registered under this ID does not implement it. The returned pointer shares ownership of the
  // component.
  auto broker = std::dynamic_pointer_cast<Broker>(*component);
  if (!broker) {
    return std::unexpected(core::Error("component " + std::string(kID) + " is not a broker"));
  }
  return broker;
}

}  // namespace telquist::rabbitmqbroker
