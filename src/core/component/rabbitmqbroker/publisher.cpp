#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "amqp/channel.hpp"
#include "core/component/rabbitmqbroker/broker_component.hpp"
#include "core/component/rabbitmqbroker/link_loss.hpp"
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

// Turns the channel's close into an item on `closed`, so that the publisher can wait for it and
// for the next message together. The channel never waits on the publisher: the item sits in the
// one free place until it is taken.
asio::awaitable<void> ForwardClose(std::shared_ptr<amqp::Channel> channel, core::SignalPtr closed) {
  (void)co_await channel->WaitClosed();
  (void)closed->TrySend(core::Empty{});
}

}  // namespace

asio::awaitable<void> rabbitmqBroker::publish(OutgoingChannelPtr outgoing,
                                              core::ChannelPtr<core::Error> errors) {
  // The lost connection whose pause has been taken: a set-up failing on it again is final.
  BrokerConnection pausedFor;
  // A message the last channel could not see through; it goes first on the next one.
  std::shared_ptr<OutgoingMessage> carried;
  for (;;) {
    logger.Info("start publish...");

    const BrokerConnection used = client;
    auto opened = co_await openChannel();
    if (!opened) {
      if (FirstFailureOnLostLink(used, pausedFor)) {
        co_await pause(pauses.restart);
        continue;
      }
      co_await fail("create publish channel error", std::move(opened.error()), errors);
      co_return;
    }
    const std::shared_ptr<amqp::Channel> channel = std::move(*opened);
    const core::SignalPtr closed = core::MakeChannel<core::Empty>(*executor, 1);
    spawn("publish channel watcher", ForwardClose(channel, closed), errors);

    if (auto refused = co_await channel->ConfirmSelect()) {
      if (FirstFailureOnLostLink(used, pausedFor)) {
        co_await pause(pauses.restart);
        continue;
      }
      core::Error error = ToError(*refused);
      co_await fail("switch publish channel to confirm mode error", std::move(error), errors);
      co_return;
    }

    if (carried) {
      metrics::Republished(*carried);
      carried = co_await publishOne(*channel, used, std::move(carried));
    }
    for (bool open = !carried; open;) {
      auto [message, closeNotice] = co_await core::Select(*outgoing, *closed);
      if (message.item) {
        metrics::Taken();
        carried = co_await publishOne(*channel, used, std::move(*message.item));
      }
      if (carried || closeNotice.item || closeNotice.closed) open = false;
      // Nobody can hand over a message any more.
      if (message.closed) co_return;
    }
    co_await pause(pauses.restart);
    // A loss that closed the channel has had its pause.
    if (used && used->IsClosed()) pausedFor = used;
  }
}

asio::awaitable<std::shared_ptr<OutgoingMessage>> rabbitmqBroker::publishOne(
    amqp::Channel& channel, const BrokerConnection& connection,
    std::shared_ptr<OutgoingMessage> message) {
  const std::uint64_t receivedAt = NowSeconds();
  logger.Debug("start publish message...");
  const amqp::BasicProperties properties =
      Properties(*message, receivedAt, config.PublishTarget.expiration);
  const std::string& exchange = config.PublishTarget.Name;
  auto published =
      co_await channel.Publish(exchange, message->RoutingKey, properties, message->Body);
  if (!published) {
    // Taken from the hand-off after the channel had closed: it never left, so it waits for the
    // next channel rather than being lost with this one.
    if (channel.IsClosed()) {
      logger.Info("publish channel closed, message kept for the next channel");
      co_return message;
    }
    logger.Warn("failed to publish message", LogField::Err(ToError(published.error())));
    co_return nullptr;
  }
  metrics::Published(*message);
  logger.Debug("message published, confirmation...");
  const amqp::Confirmation confirmation = co_await channel.NextConfirmation();
  if (confirmation.ack) {
    metrics::Confirmed(*message);
    logger.Debug("message confirmed");
    logger.Debug("outgoing message", LogField::String("to", exchange),
                 LogField::Int("body-size", static_cast<std::int64_t>(message->Body.size())),
                 LogField::String("body", message->Body));
    if (auto error = message->Ack(false)) {
      logger.Debug("ack error", LogField::String("body", message->Body), LogField::Err(*error));
    }
    co_return nullptr;
  }
  // Unconfirmed because the connection died, not refused by the broker: a status message (it
  // answers no request) is published again, first on the next channel, as statuses may be sent
  // twice. An answer is not: its request is delivered again and answered anew.
  if (connection && connection->IsClosed() && !message->Origin) {
    logger.Info("link lost before the confirmation, message kept for the next channel");
    co_return message;
  }
  if (!(connection && connection->IsClosed())) metrics::Refused(*message);
  logger.Warn("failed delivery message", LogField::String("message", message->Body));
  if (auto error = message->Nack(false, false)) {
    logger.Debug("nack message error", LogField::String("message", message->Body),
                 LogField::Err(*error));
  }
  co_return nullptr;
}

}  // namespace telquist::rabbitmqbroker
