/*
 * Publishes outgoing messages on a channel in confirm mode and settles each request by what the
 * broker confirms. The publish coroutine opens a channel, then repeatedly asks PublisherState for
 * the next step and carries it out, until the state calls for a new channel. publishOne sends a
 * message and records it under its publish tag; settle later takes the confirmation and acks,
 * nacks or leaves the messages it decides. The state outlives the channels, which is how a message
 * caught by a lost link reaches the next one.
 */
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "amqp/channel.hpp"
#include "component/rabbitmqbroker/broker_component.hpp"
#include "component/rabbitmqbroker/publisher_state.hpp"
#include "core/select.hpp"
#include "metrics/publishing.hpp"

namespace telquist::rabbitmqbroker {
namespace {

using core::LogField;

constexpr std::string_view kContentType = "application/json";
constexpr std::string_view kContentEncoding = "utf-8";
// AMQP delivery mode 1, non-persistent: a broker restart may lose such a message even from a
// durable queue.
constexpr std::uint8_t kTransient = 1;
constexpr std::string_view kVersion = "v1.0";

amqp::BasicProperties Properties(const OutgoingMessage& message, std::uint64_t receivedAt,
                                 const std::string& expiration) {
  amqp::BasicProperties properties;
  properties.contentType = std::string(kContentType);
  properties.contentEncoding = std::string(kContentEncoding);
  properties.deliveryMode = kTransient;
  // Left unset when empty, so that the message carries no expiry of its own.
  if (!expiration.empty()) properties.expiration = expiration;
  amqp::FieldTable headers;
  headers.emplace("opcode", message.OperationCode);
  headers.emplace("timestamp", amqp::Timestamp{receivedAt});
  headers.emplace("topic", message.RoutingKey);
  headers.emplace("version", std::string(kVersion));
  properties.headers = std::move(headers);
  return properties;
}

// The system clock, not the steady one, because receivers on other hosts need a shared epoch.
// Fractions are cut: 1.9 seconds gives 1.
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

// What one publish channel works with: the channel, the connection it is on, and the state that
// decides for it.
struct rabbitmqBroker::Publishing {
  // A plain reference: the shared pointer in publish keeps the channel alive for as long as this
  // struct is in use.
  amqp::Channel& channel;
  BrokerConnection connection;
  PublisherState& state;
  // Reused for every confirmation, so that settling allocates nothing once it has grown.
  std::vector<Settlement> settled;
};

asio::awaitable<void> rabbitmqBroker::publish(OutgoingChannelPtr outgoing,
                                              core::ChannelPtr<core::Error> errors) {
  // The lost connection whose pause has been taken: a set-up failing on it again is final.
  BrokerConnection pausedFor;
  // Built once, before the loop: inside it, carried messages would be lost with each change of
  // channel.
  PublisherState state(static_cast<std::size_t>(config.PublishTarget.InFlight));
  for (;;) {
    logger.Info("start publish...");

    // Taken before the first await, since client may be replaced while this coroutine is
    // suspended. The failure and loss checks below must judge the connection this round started
    // with.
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
    // A new signal for each channel, so that the late close of an old channel cannot be taken for
    // a close of this one.
    const core::SignalPtr closed = core::MakeChannel<core::Empty>(*executor, 1);
    spawn("publish channel watcher", ForwardClose(channel, closed), errors);

    // Must succeed before the first publish: the broker confirms only what is published after the
    // channel enters confirm mode.
    if (auto refused = co_await channel->ConfirmSelect()) {
      core::Error error = ToError(*refused);
      if (co_await retryOrFail(used, pausedFor, "switch publish channel to confirm mode error",
                               std::move(error), errors)) {
        continue;
      }
      co_return;
    }

    // Publish tags start again at 1 on each channel, so the state has to learn of the new channel
    // before anything is published on it.
    state.BeginChannel();
    Publishing publishing{*channel, used, state, {}};
    // A break in the switch leaves just the switch, so this flag is what ends the loop.
    for (bool channelDone = false; !channelDone;) {
      switch (state.Next(channel->IsClosed())) {
        case PublisherStep::kPublishCarried: {
          // Counted as republished, not as taken: the message was already counted when it came off
          // the outgoing channel.
          std::shared_ptr<OutgoingMessage> message = state.TakeCarried();
          metrics::Republished(*message);
          co_await publishOne(publishing, std::move(message));
          break;
        }
        case PublisherStep::kAwaitConfirmation: {
          // Names the connection just for the time this coroutine is suspended in the wait, and is
          // cleared before settling. The pointer owns nothing; used keeps the connection alive
          // meanwhile.
          confirmsAwaitedOn = used.get();
          const amqp::Confirmation confirmation = co_await channel->NextConfirmation();
          confirmsAwaitedOn = nullptr;
          settle(publishing, confirmation);
          break;
        }
        case PublisherStep::kAwaitMessageOrClose: {
          // The outcomes are tested one after another, not as alternatives, so a message that
          // arrives along with the close notice still reaches publishOne.
          auto [message, closeNotice] = co_await core::Select(*outgoing, *closed);
          if (message.item) {
            metrics::Taken();
            co_await publishOne(publishing, std::move(*message.item));
          }
          // The watcher sends one notice per channel. Once it is taken here the state must know,
          // or a later wait for the close would wait for an item that never comes.
          if (closeNotice.item || closeNotice.closed) state.CloseNoticed();
          // Nobody can hand over a message any more.
          if (message.closed) co_return;
          break;
        }
        case PublisherStep::kAwaitMessageOrConfirmation: {
          // A confirmation already at hand is settled without suspending, and the state is then
          // asked afresh before another message is taken.
          if (auto ready = channel->TryNextConfirmation()) {
            settle(publishing, *ready);
            break;
          }
          auto [order, messageEc, message, confirmationEc, confirmation] =
              co_await asio::experimental::make_parallel_group(
                  outgoing->AsyncReceive(asio::experimental::deferred),
                  channel->AsyncNextConfirmation(asio::experimental::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
          (void)order;
          // Both may have given something: each is handled, or it would be lost.
          if (!confirmationEc) settle(publishing, confirmation);
          // Comes after the settling above, so that the state has dealt with the earlier publish
          // before a new one is recorded.
          if (!messageEc) {
            metrics::Taken();
            co_await publishOne(publishing, std::move(message));
          }
          // The wait that lost the race is cancelled and reports an error too, so an error alone
          // does not mean the end; a closed outgoing channel does.
          if (core::IsClosed(messageEc)) co_return;
          break;
        }
        case PublisherStep::kAwaitClose:
          (void)co_await closed->Receive();
          // Receiving the notice does not change the state by itself; without this call the next
          // step would be chosen as if the close were still to come.
          state.CloseNoticed();
          break;
        case PublisherStep::kNextChannel:
          channelDone = true;
          break;
      }
    }
    // Keeps a channel that closes again and again from being reopened in a tight loop.
    co_await pause(pauses.restart);
    // A loss that closed the channel has had its pause.
    if (used && used->IsClosed()) pausedFor = used;
  }
}

// Returns once the message is written, without waiting for the broker's confirmation, so several
// messages can be in flight. The message is moved into the state on both the failed and the
// successful path and must not be used after that.
asio::awaitable<void> rabbitmqBroker::publishOne(Publishing& publishing,
                                                 std::shared_ptr<OutgoingMessage> message) {
  if (!PublisherState::Publishable(*message)) {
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
    // The state decides whether the message is kept, given whether the channel is closed: true
    // means it holds the message for the next channel.
    if (publishing.state.PublishFailed(std::move(message), publishing.channel.IsClosed())) {
      logger.Info("publish channel closed, message kept for the next channel");
      co_return;
    }
    logger.Warn("failed to publish message", LogField::Err(ToError(published.error())));
    co_return;
  }
  // Has to precede the call to Published below, which moves the message away.
  metrics::Published(*message);
  logger.Debug("message published, confirmation...");
  publishing.state.Published(*published, std::move(message));
}

void rabbitmqBroker::settle(Publishing& publishing, const amqp::Confirmation& confirmation) {
  // Tells a lost connection from a channel that closed alone. Without a connection, the link
  // counts as not lost.
  const bool linkLost = publishing.connection && publishing.connection->IsClosed();
  // The buffer is shared by all calls for this channel, so old entries would be settled twice if
  // left in. One confirmation may cover several messages, hence a list.
  publishing.settled.clear();
  publishing.state.Settle(confirmation, publishing.channel.IsClosed(), linkLost,
                          publishing.settled);
  for (const Settlement& settlement : publishing.settled) {
    const OutgoingMessage& message = *settlement.message;
    switch (settlement.how) {
      case Settled::kConfirmed:
        metrics::Confirmed(message);
        logger.Debug("message confirmed");
        logger.Debug("outgoing message", LogField::String("to", config.PublishTarget.Name),
                     LogField::Int("body-size", static_cast<std::int64_t>(message.Body.size())),
                     LogField::String("body", message.Body));
        // The ack waits for the broker's confirmation, so a request is not given up before its
        // answer has been accepted. A failed ack is just logged; the remaining settlements still
        // go on.
        if (auto error = message.Ack(false)) {
          logger.Debug("ack error", LogField::String("body", message.Body), LogField::Err(*error));
        }
        break;
      case Settled::kCarried:
        // Neither acked nor nacked here: the request stays open until the message has been
        // published again and settled.
        logger.Info("link lost before the confirmation, message kept for the next channel");
        break;
      case Settled::kRefused:
      case Settled::kUnconfirmed:
        // Both outcomes are nacked alike, but the refusal metric counts just the broker's own
        // refusals, not messages left unconfirmed.
        if (settlement.how == Settled::kRefused) metrics::Refused(message);
        logger.Warn("failed delivery message", LogField::String("message", message.Body));
        if (auto error = message.Nack(false, false)) {
          logger.Debug("nack message error", LogField::String("message", message.Body),
                       LogField::Err(*error));
        }
        break;
    }
  }
}

}  // namespace telquist::rabbitmqbroker
