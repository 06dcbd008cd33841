#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "amqp/channel.hpp"
#include "component/rabbitmqbroker/broker_component.hpp"
#include "component/rabbitmqbroker/field_table.hpp"
#include "component/rabbitmqbroker/link_loss.hpp"
#include "metrics/registry.hpp"

namespace telquist::rabbitmqbroker {
namespace {

using core::LogField;

// Settles deliveries on the consumer channel they arrived on. The publisher calls it from its own
// task; the AMQP channel only queues the frame, so that is safe.
class ChannelAcknowledger final : public Acknowledger {
 public:
  explicit ChannelAcknowledger(std::shared_ptr<amqp::Channel> channel)
      : channel_(std::move(channel)) {}

  std::optional<core::Error> Ack(std::uint64_t deliveryTag, bool multiple) override {
    if (auto error = channel_->Ack(deliveryTag, multiple)) return ToError(*error);
    return std::nullopt;
  }
  std::optional<core::Error> Nack(std::uint64_t deliveryTag, bool multiple, bool requeue) override {
    if (auto error = channel_->Nack(deliveryTag, multiple, requeue)) return ToError(*error);
    return std::nullopt;
  }
  bool Lost() const override { return channel_->IsClosed(); }

 private:
  std::shared_ptr<amqp::Channel> channel_;
};

BrokerDelivery ToBrokerDelivery(amqp::Delivery delivery,
                                const std::shared_ptr<Acknowledger>& acknowledger) {
  BrokerDelivery out;
  out.headers = std::move(delivery.headers);
  out.body = std::move(delivery.body);
  out.properties = std::move(delivery.properties);
  out.deliveryTag = delivery.deliveryTag;
  out.acknowledger = acknowledger;
  return out;
}

// Queue.Declare of the entry point; the queue's name as the broker gives it back.
asio::awaitable<std::expected<std::string, core::Error>> DeclareQueue(amqp::Channel& channel,
                                                                      const EntryPoint& entry) {
  auto arguments = ToFieldTable(entry.DeclareArgs);
  if (!arguments) co_return std::unexpected(std::move(arguments.error()));
  amqp::QueueDeclareOptions options;
  options.passive = entry.DeclarePassive;
  options.durable = true;
  options.exclusive = entry.Exclusive;
  options.autoDelete = false;
  options.arguments = std::move(*arguments);
  auto reply = co_await channel.QueueDeclare(entry.Name, options);
  if (!reply) co_return std::unexpected(ToError(reply.error()));
  co_return std::move(reply->queue);
}

asio::awaitable<std::optional<core::Error>> BindQueue(amqp::Channel& channel,
                                                      const std::string& queue,
                                                      const Binding& binding) {
  auto arguments = ToFieldTable(binding.Args);
  if (!arguments) co_return std::move(arguments.error());
  const amqp::FieldTable table = std::move(*arguments);
  if (auto error = co_await channel.QueueBind(queue, binding.Name, binding.Key, table)) {
    co_return ToError(*error);
  }
  co_return std::nullopt;
}

// Basic.Qos carries the prefetch count in 16 bits: a configured count that does not fit is
// refused rather than cut to some other limit.
asio::awaitable<std::optional<core::Error>> SetPrefetch(amqp::Channel& channel,
                                                        std::int64_t prefetchCount) {
  if (!std::in_range<std::uint16_t>(prefetchCount)) {
    co_return core::Error("prefetch-count " + std::to_string(prefetchCount) +
                          " is out of range (0 to 65535)");
  }
  if (auto error = co_await channel.Qos(static_cast<std::uint16_t>(prefetchCount), false)) {
    co_return ToError(*error);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> rabbitmqBroker::consume(std::string consumerTag,
                                              DeliveryChannelPtr deliveries,
                                              core::ChannelPtr<core::Error> errors) {
  const EntryPoint& entry = config.EntryPoint;
  // The lost connection whose pause has been taken: a set-up failing on it again is final.
  BrokerConnection pausedFor;
  for (;;) {
    logger.Info("start consuming...");

    const BrokerConnection used = client;
    auto opened = co_await openChannel();
    if (!opened) {
      if (co_await retryOrFail(used, pausedFor, "create consume channel error",
                               std::move(opened.error()), errors)) {
        continue;
      }
      co_return;
    }
    const std::shared_ptr<amqp::Channel> channel = std::move(*opened);

    auto declared = co_await DeclareQueue(*channel, entry);
    if (!declared) {
      if (co_await retryOrFail(used, pausedFor, "consume queue declare error",
                               std::move(declared.error()), errors)) {
        continue;
      }
      co_return;
    }
    const std::string queue = std::move(*declared);

    std::optional<core::Error> refused;
    const char* step = nullptr;
    for (const Binding& binding : entry.Binding) {
      refused = co_await BindQueue(*channel, queue, binding);
      if (refused) {
        step = "consume queue binding error";
        break;
      }
    }
    if (!refused) {
      refused = co_await SetPrefetch(*channel, entry.PrefetchCount);
      if (refused) step = "qos settings for consume channel error";
    }
    if (refused) {
      if (co_await retryOrFail(used, pausedFor, step, std::move(*refused), errors)) continue;
      co_return;
    }

    // A request whose properties cannot be read, or whose body is over the limit, is rejected by
    // the channel (a dead-letter exchange may take it); consuming goes on with the next one.
    amqp::ConsumeOptions options;
    options.maxBodySize = kMaxRequestBody;
    options.onUndecodable = [log = logger](const amqp::UndecodableDelivery& rejected) {
      (rejected.oversized ? metrics::Global().requestsOversized
                          : metrics::Global().requestsUndecodable)
          .Inc();
      log.Warn(rejected.oversized ? "rejected oversized message" : "rejected undecodable message",
               LogField::Err(core::Error(rejected.reason)),
               LogField::Int("delivery-tag", static_cast<std::int64_t>(rejected.deliveryTag)));
    };
    auto stream = co_await channel->Consume(queue, consumerTag, options);
    if (!stream) {
      // A consume that failed because the link died is a loss like any other, with its one
      // pause; a pause for the refusal on top of it would stretch the outage that is survived.
      if (FirstFailureOnLostLink(used, pausedFor)) {
        co_await pause(pauses.restart);
        continue;
      }
      // The broker closes the channel with its refusal; one refused by the client is closed
      // here, so that retrying does not pile up open channels.
      if (!channel->IsClosed()) (void)co_await channel->Close();
      co_await pause(pauses.consumeRefused);
      continue;
    }

    const std::shared_ptr<Acknowledger> acknowledger =
        std::make_shared<ChannelAcknowledger>(channel);
    while (auto delivery = co_await (*stream)->Receive()) {
      // What arrived before the channel closed comes again from the broker: handed on as well,
      // a request would be answered twice.
      if (channel->IsClosed()) continue;
      BrokerDelivery item = ToBrokerDelivery(std::move(*delivery), acknowledger);
      // A closed deliveries channel means nobody takes deliveries any more.
      if (!co_await deliveries->Send(std::move(item))) co_return;
    }
    // A consumer cancelled by the broker leaves its channel open: closing it now gives its
    // unacknowledged deliveries back to their queues and frees its channel id.
    if (!channel->IsClosed()) (void)co_await channel->Close();
    co_await pause(pauses.restart);
    // A loss that ended the stream has had its pause.
    if (used && used->IsClosed()) pausedFor = used;
  }
}

}  // namespace telquist::rabbitmqbroker
