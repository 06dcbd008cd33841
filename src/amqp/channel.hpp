#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/async_queue.hpp"
#include "amqp/channel_state.hpp"
#include "amqp/confirm_tracker.hpp"
#include "amqp/connection.hpp"
#include "amqp/content.hpp"
#include "amqp/delivery.hpp"
#include "amqp/error.hpp"
#include "amqp/field_value.hpp"
#include "amqp/methods.hpp"
#include "amqp/properties.hpp"

namespace telquist::amqp {

struct QueueDeclareOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool autoDelete = false;
  FieldTable arguments;
};

struct ExchangeDeclareOptions {
  bool durable = false;
  bool autoDelete = false;
  FieldTable arguments;
};

struct ConsumeOptions {
  bool noAck = false;
  bool exclusive = false;
  FieldTable arguments;
  // The longest body taken, in bytes; 0: any. A longer one is read past without being kept.
  std::uint64_t maxBodySize = 0;
  // Told of each delivery whose properties cannot be decoded or whose body is over the limit; such
  // a delivery never reaches the stream. The channel rejects it (no requeue) unless the consumer
  // is no-ack.
  std::function<void(const UndecodableDelivery&)> onUndecodable;
};

// Defaults are named objects, never temporaries (see kDefaultConnectOptions).
inline const QueueDeclareOptions kDefaultQueueDeclare{};
inline const ExchangeDeclareOptions kDefaultExchangeDeclare{};
inline const ConsumeOptions kDefaultConsume{};
inline const FieldTable kNoArguments{};

// The deliveries of one consumer, in arrival order. Ends (Receive gives nothing) when the channel
// or connection closes or the broker cancels the consumer. Unbounded: the reader never waits.
using DeliveryStream = AsyncQueue<Delivery>;

// An AMQP channel of a Connection. Synchronous methods are awaited one reply at a time and in
// order; the broker closing the channel ends every wait with its error. Ack and Nack only queue a
// frame, so any coroutine may call them.
class Channel : public std::enable_shared_from_this<Channel> {
  struct PassKey {};

 public:
  std::uint16_t Id() const noexcept { return state_.Id(); }
  bool IsClosed() const noexcept { return state_.IsClosed(); }

  // Queue.Declare; the reply carries the broker's name for the queue (made up for an empty name).
  // Like every call here, arguments are only read before the first suspension point.
  asio::awaitable<std::expected<QueueDeclareOk, Error>> QueueDeclare(
      std::string_view name, const QueueDeclareOptions& options = kDefaultQueueDeclare);
  asio::awaitable<std::optional<Error>> QueueBind(std::string_view queue, std::string_view exchange,
                                                  std::string_view routingKey,
                                                  const FieldTable& arguments = kNoArguments);
  asio::awaitable<std::expected<std::uint32_t, Error>> QueueDelete(std::string_view name);
  asio::awaitable<std::optional<Error>> ExchangeDeclare(
      std::string_view name, std::string_view type,
      const ExchangeDeclareOptions& options = kDefaultExchangeDeclare);
  asio::awaitable<std::optional<Error>> ExchangeDelete(std::string_view name);
  asio::awaitable<std::optional<Error>> Qos(std::uint16_t prefetchCount, bool global = false);

  // Basic.Consume; the stream is registered before the broker's first delivery can arrive.
  asio::awaitable<std::expected<std::shared_ptr<DeliveryStream>, Error>> Consume(
      std::string_view queue, std::string_view consumerTag,
      const ConsumeOptions& options = kDefaultConsume);

  // Confirm.Select: from now on every publish gets a confirmation.
  asio::awaitable<std::optional<Error>> ConfirmSelect();

  // Basic.Publish; the result is the message's confirmation sequence number (0 when the channel is
  // not in confirm mode). Refused before sending when a property or header cannot be written.
  asio::awaitable<std::expected<std::uint64_t, Error>> Publish(std::string_view exchange,
                                                               std::string_view routingKey,
                                                               const BasicProperties& properties,
                                                               std::string_view body,
                                                               bool mandatory = false);

  // The next confirmation in publish order. When the channel closes, every message still waiting
  // comes out as not confirmed; after that, and with nothing published, {0, false}.
  asio::awaitable<Confirmation> NextConfirmation();
  // Without waiting: the next confirmation, if one is in.
  std::optional<Confirmation> TryNextConfirmation() { return confirmations_.TryReceive(); }
  // The raw wait for the next confirmation, for a parallel group; only once TryNextConfirmation
  // gave nothing. An error means none was taken: the channel has closed and every confirmation
  // is out, or the wait was cancelled.
  template <class Token>
  auto AsyncNextConfirmation(Token&& token) {
    return confirmations_.AsyncReceive(std::forward<Token>(token));
  }

  std::optional<Error> Ack(std::uint64_t deliveryTag, bool multiple = false);
  std::optional<Error> Nack(std::uint64_t deliveryTag, bool multiple = false, bool requeue = false);

  // channel.close 200, then waits for close-ok.
  asio::awaitable<std::optional<Error>> Close();
  // Returns once the channel has closed; the error is the broker's reason when it closed it.
  asio::awaitable<CloseNotice> WaitClosed();

  Channel(PassKey, std::shared_ptr<Connection> connection, std::uint16_t id);

 private:
  friend class Connection;

  static std::shared_ptr<Channel> Make(std::shared_ptr<Connection> connection, std::uint16_t id) {
    return std::make_shared<Channel>(PassKey{}, std::move(connection), id);
  }

  asio::awaitable<std::optional<Error>> OpenOnBroker();
  // Sends `method` and waits for the reply the broker gives to it.
  template <class Reply, class M>
  asio::awaitable<std::expected<Reply, Error>> Call(const M& method);
  template <class M>
  std::optional<Error> Send(const M& method);
  Error ClosedError() const;

  // From the connection's reader. An error is a connection error (the frame broke the protocol).
  std::optional<Error> HandleFrame(const FrameView& frame);
  void Finish(std::optional<Error> error);
  // Acts on what the protocol state made of a frame or a local step.
  void Apply(std::vector<ChannelEvent>& events);

  std::shared_ptr<Connection> connection_;
  ChannelState state_;
  std::optional<Error> closeError_;
  Notice closedNotice_;
  AsyncQueue<IncomingMethod> replies_;
  AsyncQueue<Confirmation> confirmations_;

  struct Consumer {
    std::shared_ptr<DeliveryStream> stream;
    std::function<void(const UndecodableDelivery&)> onUndecodable;
  };
  std::map<std::string, Consumer, std::less<>> consumers_;
  std::deque<Consumer> pendingConsumers_;
};

}  // namespace telquist::amqp
