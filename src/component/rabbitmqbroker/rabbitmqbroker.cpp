/*
 * Runs the broker component from its settings to its shutdown. Configure checks and stores the
 * section, then Initialize parses the nodes, makes the first connection, closes the ready signal
 * and sleeps until the stop signal. From then on a watcher task replaces the shared client pointer
 * after each lost connection, so code that awaits on a connection first takes its own copy.
 * Consume and Publish start background tasks on the executor that Initialize records, and do
 * nothing but log before that.
 */
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "amqp/channel.hpp"
#include "component/rabbitmqbroker/broker_component.hpp"
#include "component/rabbitmqbroker/link_loss.hpp"
#include "component/rabbitmqbroker/link_security.hpp"
#include "core/config/placeholder.hpp"
#include "core/spawn.hpp"
#include "metrics/registry.hpp"

namespace telquist::rabbitmqbroker {

using core::LogField;

// A non-empty URLs list is used in its order and URL is then ignored. The separate password
// setting, when present, replaces the one in every URI. One entry that does not parse fails the
// whole list, so no node is silently left out.
std::expected<std::vector<amqp::Uri>, core::Error> ParseNodes(const rabbitmqConfig& config) {
  if (config.URLs.empty()) {
    auto uri = amqp::ParseUri(config.URL);
    if (!uri) return std::unexpected(ToError(uri.error()));
    if (!config.password.empty()) uri->password = config.password;
    return std::vector<amqp::Uri>{std::move(*uri)};
  }
  std::vector<amqp::Uri> nodes;
  for (std::size_t i = 0; i < config.URLs.size(); ++i) {
    auto uri = amqp::ParseUri(config.URLs[i]);
    // Which entry, by position: the text itself may hold a password.
    if (!uri) {
      // Counted from one for the operator: a bad third entry has i = 2 and is reported as "urls
      // entry 3".
      return std::unexpected(
          core::Error("urls entry " + std::to_string(i + 1) + ": " + uri.error().text));
    }
    if (!config.password.empty()) uri->password = config.password;
    nodes.push_back(std::move(*uri));
  }
  return nodes;
}

// Turns seconds into the text of the same time in milliseconds: 60 gives "60000". Zero gives an
// empty text instead of "0000", so no lifetime is not mistaken for one of zero length.
std::string Expiration(std::int64_t ttlSeconds) {
  // Appending the zeros cannot overflow, whatever the configured number.
  return ttlSeconds == 0 ? std::string() : std::to_string(ttlSeconds) + "000";
}

std::optional<core::Error> CheckInFlight(std::int64_t count) {
  if (count >= 1 && count <= kMaxInFlight) return std::nullopt;
  return core::Error(
      "invalid rabbitmq-broker.publish-target.in-flight in config file: want a whole number "
      "of messages from 1 to " +
      std::to_string(kMaxInFlight) + ", got " + std::to_string(count));
}

// Returns at the first refusal, so the order of the checks decides which one the operator sees.
// Some run after config has been decoded, so a refused component may already hold the new values.
std::optional<core::Error> rabbitmqBroker::Configure(
    core::Service& service, const core::config::ConfigTree& configuration) {
  logger = service.Logger().With("component", kID);
  auto section = configuration.Sub(kID);
  if (!section) return core::Error("missing configuration for component: " + std::string(kID));
  if (auto error = section->Decode(config)) return error;
  if (auto error = CheckLinkSettings(config)) return error;
  // Only a URL that parses can be compared with the placeholder; this check passes over one that
  // does not, and ParseNodes returns its parse error once the component runs.
  if (auto uri = amqp::ParseUri(config.URL);
      uri && uri->password == core::config::kPlaceholderSecret) {
    return core::Error(core::config::PlaceholderRefusal(
        "rabbitmq-broker.url", "the broker account's password", configuration.FilePath()));
  }
  config.PublishTarget.expiration = Expiration(config.PublishTarget.MessageTTL);
  // Refused here because ParseNodes would otherwise take urls and drop url without a word.
  if (!config.URL.empty() && !config.URLs.empty()) {
    return core::Error(std::string(kID) + ": url and urls are both set; set one of them");
  }
  if (auto error = CheckInFlight(config.PublishTarget.InFlight)) return error;
  sectionConfig = std::move(*section);
  return std::nullopt;
}

// Runs for as long as the component does. A failed first connect is final: the error goes out on
// errors, ready stays open and no watcher starts. Only a connection lost later is retried.
asio::awaitable<void> rabbitmqBroker::Initialize(std::shared_ptr<core::RunningComponents> running,
                                                 core::SignalPtr ready, core::SignalPtr stop,
                                                 core::ChannelPtr<core::Error> errors) {
  const core::RunDone done(running);
  // Holds the component until this coroutine ends, since its frame and the lambdas below use the
  // raw this pointer.
  const auto keepAlive = shared_from_this();
  executor = co_await asio::this_coro::executor;

  auto parsed = ParseNodes(config);
  if (!parsed) {
    co_await fail("parse rabbitmq url error", std::move(parsed.error()), errors);
    co_return;
  }
  // Must come before the next statement, which moves the parsed nodes away.
  WarnCleartextPasswords(logger, *parsed);
  nodes.emplace(std::move(*parsed), pauses.round, LinkOptions(config.Tls));

  // One node: only the round's end is worth a line. Several: each that failed, as it fails.
  const bool several = nodes->size() > 1;
  // Named, not temporaries, since they are passed to an awaited call (g++ 12 temporaries: see
  // CONTRIBUTING.md).
  const std::function<void(const NodeAttempt&)> trying = [this](const NodeAttempt& node) {
    if (node.address == node.uri.host) {
      logger.Info("connecting...", LogField::String("scheme", node.uri.scheme),
                  LogField::String("host", node.uri.host), LogField::Int("port", node.uri.port),
                  LogField::String("virtual-host", node.uri.vhost));
    } else {
      logger.Info("connecting...", LogField::String("scheme", node.uri.scheme),
                  LogField::String("host", node.uri.host), LogField::Int("port", node.uri.port),
                  LogField::String("virtual-host", node.uri.vhost),
                  LogField::String("address", node.address));
    }
  };
  const std::function<void(const NodeAttempt&, const core::Error&)> failed =
      [this, several](const NodeAttempt& node, const core::Error& error) {
        if (several) logNode(core::LogLevel::kWarn, "node connect error", node, error);
      };
  auto connection = co_await nodes->Connect(trying, failed);
  (connection ? metrics::Global().brokerConnects : metrics::Global().brokerConnectFailures).Inc();
  if (!connection) {
    co_await fail("connection error", std::move(connection.error()), errors);
    co_return;
  }
  client = std::move(*connection);
  logNode(core::LogLevel::kInfo, "connected", {nodes->Current(), nodes->CurrentAddress()});
  // Closing wakes every receiver at once, and client is already set by then, so whoever waits for
  // ready finds a connection.
  ready->Close();

  spawn("reconnect watcher", watchConnection(client), errors);

  (void)co_await stop->Receive();
  logger.Info("shutdown signal received...");
  logger.Info("disconnecting...");
  // Read after the stop signal, so it is the latest connection stored, and copied because the
  // watcher may assign client while Close is awaited.
  const BrokerConnection current = client;
  (void)co_await current->Close();
  logger.Info("disconnected");
}

// Follows one connection at a time: the parameter is overwritten by each successful reconnect, and
// the outer loop then waits on the new one. A close notice without an error ends the task; one
// with an error starts attempts that go on without limit and report nothing on errors.
asio::awaitable<void> rabbitmqBroker::watchConnection(BrokerConnection connection) {
  for (;;) {
    const amqp::CloseNotice notice = co_await connection->WaitClosed();
    if (!notice.error) {
      logger.Info("connection closed");
      co_return;
    }
    logger.Warn("connection closed, try to reconnect", LogField::Err(ToError(*notice.error)));
    // Named, not temporaries (g++ 12 temporaries: see CONTRIBUTING.md).
    const std::function<void(const NodeAttempt&)> trying = [](const NodeAttempt&) {};
    const std::function<void(const NodeAttempt&, const core::Error&)> failed =
        [this](const NodeAttempt& node, const core::Error& error) {
          logNode(core::LogLevel::kInfo, "reconnect error", node, error);
        };
    for (;;) {
      // The pause comes before the first attempt too, so a connection that drops right after login
      // cannot turn this into a busy loop.
      co_await pause(pauses.reconnect);
      auto reconnected = co_await nodes->Connect(trying, failed);
      (reconnected ? metrics::Global().brokerConnects : metrics::Global().brokerConnectFailures)
          .Inc();
      if (reconnected) {
        connection = std::move(*reconnected);
        break;
      }
    }
    // Until this assignment client still points at the closed connection, so channels opened
    // meanwhile are tried on that one.
    client = connection;
    logNode(core::LogLevel::kInfo, "reconnect success",
            {nodes->Current(), nodes->CurrentAddress()});
  }
}

void rabbitmqBroker::logNode(core::LogLevel level, const char* message, const NodeAttempt& node,
                             const std::optional<core::Error>& error) const {
  // The node by host and port, never by its URI: that holds the credentials.
  const LogField host = LogField::String("host", node.uri.host);
  const LogField port = LogField::Int("port", node.uri.port);
  const LogField address = LogField::String("address", node.address);
  // A node given by its IP address has the same text in both fields, so the address is logged only
  // when it adds something.
  const bool named = node.address != node.uri.host;
  // Takes any number of fields so that both calls below share one choice of level. Levels other
  // than warning and error are written as information.
  const auto write = [&](const auto&... fields) {
    switch (level) {
      case core::LogLevel::kWarn:
        logger.Warn(message, fields...);
        break;
      case core::LogLevel::kError:
        logger.Error(message, fields...);
        break;
      default:
        logger.Info(message, fields...);
    }
  };
  // An absent error leaves no field.
  if (named) {
    write(LogField::Err(error), host, port, address);
  } else {
    write(LogField::Err(error), host, port);
  }
}

asio::awaitable<std::expected<std::shared_ptr<amqp::Channel>, core::Error>>
rabbitmqBroker::openChannel() {
  // The copy keeps this connection alive across the await even if the watcher replaces client. It
  // is null until the first connect succeeds.
  const BrokerConnection connection = client;
  if (!connection) co_return std::unexpected(core::Error("not connected to the broker"));
  auto channel = co_await connection->OpenChannel();
  if (!channel) co_return std::unexpected(ToError(channel.error()));
  co_return std::move(*channel);
}

// Logs before sending because the send moves the error away. The send may wait until the error is
// taken or there is room for it.
asio::awaitable<void> rabbitmqBroker::fail(const char* message, core::Error error,
                                           core::ChannelPtr<core::Error> errors) {
  logger.Error(message, LogField::Err(error));
  co_await errors->Send(std::move(error));
}

// A cancelled wait ends the pause early instead of throwing, as the error code is received as a
// value and dropped.
asio::awaitable<void> rabbitmqBroker::pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// True tells the caller to try again, after the restart pause; false means the error has been
// logged and sent, so the caller must end without sending another.
asio::awaitable<bool> rabbitmqBroker::retryOrFail(const BrokerConnection& used,
                                                  BrokerConnection& pausedFor, const char* message,
                                                  core::Error error,
                                                  core::ChannelPtr<core::Error> errors) {
  if (FirstFailureOnLostLink(used, pausedFor)) {
    co_await pause(pauses.restart);
    co_return true;
  }
  co_await fail(message, std::move(error), std::move(errors));
  co_return false;
}

// Needs the executor to be set, which Initialize does before its own call and Consume and Publish
// check first. The shared pointer goes along because the task's coroutine itself holds only a raw
// this.
void rabbitmqBroker::spawn(const char* name, asio::awaitable<void> task,
                           core::ChannelPtr<core::Error> errors) {
  core::SpawnTask(*executor, std::move(task), core::TaskReport{name, logger, std::move(errors)},
                  shared_from_this());
}

// Before Initialize has run this only logs: nothing is sent on errors and deliveries stays open,
// so the caller must not rely on either to learn of it.
void rabbitmqBroker::Consume(std::string consumerTag, DeliveryChannelPtr deliveries,
                             core::ChannelPtr<core::Error> errors) {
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

// Must be a shared pointer from the start, since Initialize and spawn call shared_from_this.
core::ComponentPtr Create(Pauses pauses) {
  return std::make_shared<rabbitmqBroker>(pauses);
}

std::expected<BrokerPtr, core::Error> Get(core::Service& service) {
  auto component = service.Component(kID);
  if (!component) return std::unexpected(std::move(component.error()));
  // The service hands out the general component type; the cast gives null, and so an error, when
  // another kind of component is registered under this ID.
  auto broker = std::dynamic_pointer_cast<Broker>(*component);
  if (!broker) {
    return std::unexpected(core::Error("component " + std::string(kID) + " is not a broker"));
  }
  return broker;
}

}  // namespace telquist::rabbitmqbroker
