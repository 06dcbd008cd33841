#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "amqp/channel.hpp"
#include "amqp/publish_window.hpp"
#include "component/rabbitmqbroker/broker_component.hpp"
#include "core/select.hpp"
#include "metrics/publishing.hpp"

namespace telquist::rabbitmqbroker {
namespace {

using core::LogField;

constexpr std::string_view kContentType = "application/json";
constexpr std::string_view kContentEncoding = "utf-8";
constexpr std::uint8_t kTransient = 1;
constexpr std::string_view kVersion = "v1.0";

amqp::BasicProperties Properties(const OutgoingMessage& message, std::uint64_t receivedAt,
                                 const std::string& expiration) {
  amqp::BasicProperties properties;
  properties.contentType = std::string(kContentType);
  properties.contentEncoding = std::string(kContentEncoding);
  properties.deliveryMode = kTransient;
  if (!expiration.empty()) properties.expiration = expiration;
  amqp::FieldTable headers;
  headers.emplace("opcode", message.OperationCode);
  headers.emplace("timestamp", amqp::Timestamp{receivedAt});
  headers.emplace("topic", message.RoutingKey);
  headers.emplace("version", std::string(kVersion));
  properties.headers = std::move(headers);
  return properties;
}

std::uint64_t NowSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Whether a message that its channel could not see through goes first on the next channel. A
// status message does: statuses may arrive twice, never out of order. An answer to a request does
// not: its request is delivered again with the channel it came on, and answered anew.
bool KeptForTheNextChannel(const OutgoingMessage& message) {
  return !message.Origin;
}

// Turns the channel's close into an item on `closed`, so that the publisher can wait for it and
// for the next message together. The channel never waits on the publisher: the item sits in the
// one free place until it is taken.
asio::awaitable<void> ForwardClose(std::shared_ptr<amqp::Channel> channel, core::SignalPtr closed) {
  (void)co_await channel->WaitClosed();
  (void)closed->TrySend(core::Empty{});
}

}  // namespace

// What one publish channel has to see through: the messages published and not yet settled, in
// publish order, and the messages it could not see through, which go first on the next channel.
struct rabbitmqBroker::Publishing {
  Publishing(amqp::Channel& channel, BrokerConnection connection, std::size_t window,
             std::deque<std::shared_ptr<OutgoingMessage>>& carried)
      : channel(channel), connection(std::move(connection)), inFlight(window), carried(carried) {}

  amqp::Channel& channel;
  BrokerConnection connection;
  amqp::PublishWindow<std::shared_ptr<OutgoingMessage>> inFlight;
  std::deque<std::shared_ptr<OutgoingMessage>>& carried;
  // Unconfirmed messages of this channel kept so far: they go before the messages carried over
  // from an earlier channel that this one has not published yet, each after the one before it.
  std::size_t keptUnconfirmed = 0;
};

asio::awaitable<void> rabbitmqBroker::publish(OutgoingChannelPtr outgoing,
                                              core::ChannelPtr<core::Error> errors) {
  // The lost connection whose pause has been taken: a set-up failing on it again is final.
  BrokerConnection pausedFor;
  // Messages the last channel could not see through, in the order they were handed over.
  std::deque<std::shared_ptr<OutgoingMessage>> carried;
  const auto window = static_cast<std::size_t>(config.PublishTarget.InFlight);
  for (;;) {
    logger.Info("start publish...");

    const BrokerConnection used = client;
    auto opened = co_await openChannel();
    if (!opened) {
      if (co_await retryOrFail(used, pausedFor, "create publish channel error",
                               std::move(opened.error()), errors)) {
        continue;
      }
      co_return;
    }
    const std::shared_ptr<amqp::Channel> channel = std::move(*opened);
    const core::SignalPtr closed = core::MakeChannel<core::Empty>(*executor, 1);
    spawn("publish channel watcher", ForwardClose(channel, closed), errors);

    if (auto refused = co_await channel->ConfirmSelect()) {
      core::Error error = ToError(*refused);
      if (co_await retryOrFail(used, pausedFor, "switch publish channel to confirm mode error",
                               std::move(error), errors)) {
        continue;
      }
      co_return;
    }

    Publishing publishing(*channel, used, window, carried);
    for (bool open = true;;) {
      amqp::PublishWindow<std::shared_ptr<OutgoingMessage>>& inFlight = publishing.inFlight;
      // What earlier channels could not see through goes first, in its order.
      if (!carried.empty() && !inFlight.Full() && !channel->IsClosed()) {
        std::shared_ptr<OutgoingMessage> message = std::move(carried.front());
        carried.pop_front();
        metrics::Republished(*message);
        co_await publishOne(publishing, std::move(message));
        continue;
      }
      if (!inFlight.Empty() && (inFlight.Full() || !carried.empty() || channel->IsClosed())) {
        // Nothing more is taken: only the next confirmation moves things on. A channel that
        // closes hands out every message still unconfirmed, as not confirmed.
        confirmsAwaitedOn = used.get();
        const amqp::Confirmation confirmation = co_await channel->NextConfirmation();
        confirmsAwaitedOn = nullptr;
        settle(publishing, confirmation);
        continue;
      }
      if (inFlight.Empty()) {
        if (!open) break;
        if (!carried.empty()) {
          // Closed with messages still to carry: none is taken before they have gone.
          (void)co_await closed->Receive();
          break;
        }
        auto [message, closeNotice] = co_await core::Select(*outgoing, *closed);
        if (message.item) {
          metrics::Taken();
          co_await publishOne(publishing, std::move(*message.item));
        }
        if (closeNotice.item || closeNotice.closed) open = false;
        // Nobody can hand over a message any more.
        if (message.closed) co_return;
        continue;
      }
      // Room for more and confirmations due: a message or a confirmation, whichever comes first.
      // A channel that closes ends this wait with its confirmations.
      if (auto ready = channel->TryNextConfirmation()) {
        settle(publishing, *ready);
        continue;
      }
      auto [order, messageEc, message, confirmationEc, confirmation] =
          co_await asio::experimental::make_parallel_group(
              outgoing->AsyncReceive(asio::experimental::deferred),
              channel->AsyncNextConfirmation(asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      // Both may have given something: each is handled, or it would be lost.
      if (!confirmationEc) settle(publishing, confirmation);
      if (!messageEc) {
        metrics::Taken();
        co_await publishOne(publishing, std::move(message));
      }
      if (core::IsClosed(messageEc)) co_return;
    }
    co_await pause(pauses.restart);
    // A loss that closed the channel has had its pause.
    if (used && used->IsClosed()) pausedFor = used;
  }
}

asio::awaitable<void> rabbitmqBroker::publishOne(Publishing& publishing,
                                                 std::shared_ptr<OutgoingMessage> message) {
  // An answer whose request's channel has closed: the request is delivered again and answered
  // anew, so this answer would be a second one.
  if (message->Origin && message->Origin->acknowledger && message->Origin->acknowledger->Lost()) {
    logger.Info("request channel closed, answer dropped");
    co_return;
  }
  const std::uint64_t receivedAt = NowSeconds();
  logger.Debug("start publish message...");
  const amqp::BasicProperties properties =
      Properties(*message, receivedAt, config.PublishTarget.expiration);
  const std::string& exchange = config.PublishTarget.Name;
  auto published =
      co_await publishing.channel.Publish(exchange, message->RoutingKey, properties, message->Body);
  if (!published) {
    // Taken from the hand-off after the channel had closed: it never left, so it waits for the
    // next channel rather than being lost with this one.
    if (publishing.channel.IsClosed() && KeptForTheNextChannel(*message)) {
      logger.Info("publish channel closed, message kept for the next channel");
      publishing.carried.push_back(std::move(message));
      co_return;
    }
    logger.Warn("failed to publish message", LogField::Err(ToError(published.error())));
    co_return;
  }
  metrics::Published(*message);
  logger.Debug("message published, confirmation...");
  publishing.inFlight.Published(*published, std::move(message));
}

void rabbitmqBroker::settle(Publishing& publishing, const amqp::Confirmation& confirmation) {
  auto settled = publishing.inFlight.Settle(confirmation);
  if (!settled) {
    // The channel's confirmations ran out with messages unconfirmed, which its close never
    // leaves: they count as not confirmed all the same rather than being waited for forever.
    if (confirmation.deliveryTag == 0 && publishing.channel.IsClosed()) {
      while (const auto oldest = publishing.inFlight.Oldest())
        settle(publishing, amqp::Confirmation{*oldest, false});
    }
    return;
  }
  const std::shared_ptr<OutgoingMessage> message = std::move(*settled);
  if (confirmation.ack) {
    metrics::Confirmed(*message);
    logger.Debug("message confirmed");
    logger.Debug("outgoing message", LogField::String("to", config.PublishTarget.Name),
                 LogField::Int("body-size", static_cast<std::int64_t>(message->Body.size())),
                 LogField::String("body", message->Body));
    if (auto error = message->Ack(false)) {
      logger.Debug("ack error", LogField::String("body", message->Body), LogField::Err(*error));
    }
    return;
  }
  // Unconfirmed because the connection died, not refused by the broker.
  if (publishing.connection && publishing.connection->IsClosed() &&
      KeptForTheNextChannel(*message)) {
    logger.Info("link lost before the confirmation, message kept for the next channel");
    const auto at = static_cast<std::ptrdiff_t>(publishing.keptUnconfirmed++);
    publishing.carried.insert(publishing.carried.begin() + at, message);
    return;
  }
  if (!(publishing.connection && publishing.connection->IsClosed())) metrics::Refused(*message);
  logger.Warn("failed delivery message", LogField::String("message", message->Body));
  if (auto error = message->Nack(false, false)) {
    logger.Debug("nack message error", LogField::String("message", message->Body),
                 LogField::Err(*error));
  }
}

}  // namespace telquist::rabbitmqbroker
