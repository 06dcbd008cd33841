#include "amqp/channel.hpp"

#include <algorithm>
#include <utility>

#include "amqp/field_table.hpp"
#include "amqp/frame.hpp"

namespace telquist::amqp {
namespace {

// A body is reserved up front only up to this size; a larger announced size grows as it arrives,
// so a bogus header cannot make the client allocate what the broker never sends.
constexpr std::uint64_t kMaxBodyReserve = 16 * 1024 * 1024;

std::optional<Error> CheckTable(const FieldTable& table) {
  if (auto problem = CheckFieldTable(table))
    return LocalError("refused before sending: " + *problem);
  return std::nullopt;
}

}  // namespace

Channel::Channel(PassKey, std::shared_ptr<Connection> connection, std::uint16_t id)
    : connection_(std::move(connection)),
      id_(id),
      closedNotice_(connection_->executor_),
      replies_(connection_->executor_),
      confirmations_(connection_->executor_) {}

Error Channel::ClosedError() const {
  if (closeError_) return *closeError_;
  return AmqpError(kChannelError, "channel is closed");
}

template <class Reply, class M>
asio::awaitable<std::expected<Reply, Error>> Channel::Call(const M& method) {
  if (closed_ || closing_) co_return std::unexpected(ClosedError());
  if (auto error = connection_->Append(id_, method)) co_return std::unexpected(std::move(*error));
  connection_->Wake();
  auto reply = co_await replies_.Receive();
  if (!reply) co_return std::unexpected(ClosedError());
  if (auto* typed = std::get_if<Reply>(&*reply)) co_return std::move(*typed);
  co_return std::unexpected(AmqpError(kCommandInvalid, "unexpected reply from the broker"));
}

// Method structs are built in named locals before being awaited on: g++ 12 mishandles
// temporaries with destructors inside a co_await expression.
asio::awaitable<std::optional<Error>> Channel::OpenOnBroker() {
  const ChannelOpen method;
  auto reply = co_await Call<ChannelOpenOk>(method);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

asio::awaitable<std::expected<QueueDeclareOk, Error>> Channel::QueueDeclare(
    std::string_view name, const QueueDeclareOptions& options) {
  if (auto error = CheckTable(options.arguments)) co_return std::unexpected(std::move(*error));
  const amqp::QueueDeclare method{std::string(name), options.passive,    options.durable,
                                  options.exclusive, options.autoDelete, false,
                                  options.arguments};
  auto reply = co_await Call<QueueDeclareOk>(method);
  co_return reply;
}

asio::awaitable<std::optional<Error>> Channel::QueueBind(std::string_view queue,
                                                         std::string_view exchange,
                                                         std::string_view routingKey,
                                                         const FieldTable& arguments) {
  if (auto error = CheckTable(arguments)) co_return error;
  const amqp::QueueBind method{std::string(queue), std::string(exchange), std::string(routingKey),
                               false, arguments};
  auto reply = co_await Call<QueueBindOk>(method);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::uint32_t, Error>> Channel::QueueDelete(std::string_view name) {
  const amqp::QueueDelete method{std::string(name), false, false, false};
  auto reply = co_await Call<QueueDeleteOk>(method);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->messageCount;
}

asio::awaitable<std::optional<Error>> Channel::ExchangeDeclare(
    std::string_view name, std::string_view type, const ExchangeDeclareOptions& options) {
  if (auto error = CheckTable(options.arguments)) co_return error;
  const amqp::ExchangeDeclare method{std::string(name),
                                     std::string(type),
                                     false,
                                     options.durable,
                                     options.autoDelete,
                                     false,
                                     false,
                                     options.arguments};
  auto reply = co_await Call<ExchangeDeclareOk>(method);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> Channel::ExchangeDelete(std::string_view name) {
  const amqp::ExchangeDelete method{std::string(name), false, false};
  auto reply = co_await Call<ExchangeDeleteOk>(method);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> Channel::Qos(std::uint16_t prefetchCount, bool global) {
  const BasicQos method{0, prefetchCount, global};
  auto reply = co_await Call<BasicQosOk>(method);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<DeliveryStream>, Error>> Channel::Consume(
    std::string_view queue, std::string_view consumerTag, const ConsumeOptions& options) {
  if (auto error = CheckTable(options.arguments)) co_return std::unexpected(std::move(*error));
  if (closed_ || closing_) co_return std::unexpected(ClosedError());
  // The reader files the stream under the tag of consume-ok, before any delivery can follow it.
  auto stream = std::make_shared<DeliveryStream>(connection_->executor_);
  pendingConsumers_.push_back(stream);
  const BasicConsume method{std::string(queue), std::string(consumerTag), false,
                            options.noAck,      options.exclusive,        false,
                            options.arguments};
  auto reply = co_await Call<BasicConsumeOk>(method);
  if (!reply) {
    std::erase(pendingConsumers_, stream);
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return stream;
}

asio::awaitable<std::optional<Error>> Channel::ConfirmSelect() {
  const amqp::ConfirmSelect method{false};
  auto reply = co_await Call<ConfirmSelectOk>(method);
  if (!reply) co_return std::move(reply.error());
  if (!confirms_) confirms_.emplace();
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::uint64_t, Error>> Channel::Publish(
    std::string_view exchange, std::string_view routingKey, const BasicProperties& properties,
    std::string_view body, bool mandatory) {
  if (closed_ || closing_) co_return std::unexpected(ClosedError());
  if (auto problem = CheckProperties(properties)) {
    co_return std::unexpected(LocalError("refused before sending: " + *problem));
  }
  std::string& outgoing = connection_->outgoing_;
  const std::size_t mark = outgoing.size();
  Writer out(outgoing);
  WritePublishFrames(out, id_, connection_->tuning_.frameMax,
                     BasicPublish{exchange, routingKey, mandatory, false}, properties, body);
  if (!out.Ok()) {
    outgoing.resize(mark);
    co_return std::unexpected(
        LocalError("refused before sending: a name or text is longer than 255 bytes"));
  }
  connection_->Wake();
  co_return confirms_ ? confirms_->Publish() : 0;
}

asio::awaitable<Confirmation> Channel::NextConfirmation() {
  auto confirmation = co_await confirmations_.Receive();
  co_return confirmation.value_or(Confirmation{0, false});
}

std::optional<Error> Channel::Ack(std::uint64_t deliveryTag, bool multiple) {
  if (closed_ || closing_) return ClosedError();
  if (auto error = connection_->Append(id_, BasicAck{deliveryTag, multiple})) return error;
  connection_->Wake();
  return std::nullopt;
}

std::optional<Error> Channel::Nack(std::uint64_t deliveryTag, bool multiple, bool requeue) {
  if (closed_ || closing_) return ClosedError();
  if (auto error = connection_->Append(id_, BasicNack{deliveryTag, multiple, requeue}))
    return error;
  connection_->Wake();
  return std::nullopt;
}

asio::awaitable<std::optional<Error>> Channel::Close() {
  if (closed_) co_return ClosedError();
  if (!closing_) {
    closing_ = true;
    connection_->Append(id_, ChannelClose{kReplySuccess, "kthxbai", 0, 0});
    connection_->Wake();
  }
  co_await closedNotice_.Wait();
  co_return closeError_;
}

asio::awaitable<CloseNotice> Channel::WaitClosed() {
  co_await closedNotice_.Wait();
  co_return CloseNotice{closeError_};
}

std::optional<Error> Channel::HandleFrame(const FrameView& frame) {
  switch (frame.type) {
    case kFrameMethod: {
      if (expect_ != Expect::kMethod) {
        return AmqpError(kUnexpectedFrame, "method frame inside a message's content");
      }
      IncomingMethod method;
      const MethodDecode decode = DecodeMethod(frame.payload, method);
      if (decode.fault != DecodeFault::kNone) {
        return AmqpError(kFrameError, DescribeFault(decode.fault));
      }
      return HandleMethod(std::move(method));
    }
    case kFrameHeader: {
      if (expect_ != Expect::kHeader)
        return AmqpError(kUnexpectedFrame, "unexpected content header");
      const DecodeFault fault = DecodeContentHeader(frame.payload, header_);
      if (fault != DecodeFault::kNone) return AmqpError(kFrameError, DescribeFault(fault));
      body_.clear();
      body_.reserve(static_cast<std::size_t>(std::min(header_.bodySize, kMaxBodyReserve)));
      expect_ = Expect::kBody;
      return header_.bodySize == 0 ? CompleteContent() : std::nullopt;
    }
    case kFrameBody: {
      if (expect_ != Expect::kBody) return AmqpError(kUnexpectedFrame, "unexpected content body");
      if (frame.payload.size() > header_.bodySize - body_.size()) {
        return AmqpError(kFrameError, "content body longer than its header announced");
      }
      body_.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
      return body_.size() == header_.bodySize ? CompleteContent() : std::nullopt;
    }
    default:
      return AmqpError(kUnexpectedFrame, "unexpected frame type on a channel");
  }
}

std::optional<Error> Channel::CompleteContent() {
  expect_ = Expect::kMethod;
  // Returned (unroutable mandatory) messages are not surfaced: nothing here publishes with
  // mandatory set, and their confirmation still follows.
  if (contentIsReturn_) return std::nullopt;
  const auto it = consumers_.find(deliver_.consumerTag);
  // A delivery for a consumer cancelled meanwhile stays unacknowledged; the broker requeues it
  // when the channel closes.
  if (it == consumers_.end()) return std::nullopt;
  Delivery delivery;
  if (header_.properties.headers) delivery.headers = std::move(*header_.properties.headers);
  header_.properties.headers.reset();
  delivery.body = std::move(body_);
  body_ = std::string();
  delivery.properties = std::move(header_.properties);
  delivery.deliveryTag = deliver_.deliveryTag;
  delivery.redelivered = deliver_.redelivered;
  delivery.exchange = std::move(deliver_.exchange);
  delivery.routingKey = std::move(deliver_.routingKey);
  delivery.consumerTag = std::move(deliver_.consumerTag);
  delivery.acknowledger = shared_from_this();
  it->second->Push(std::move(delivery));
  return std::nullopt;
}

// A Push may resume the receiving coroutine before it returns, so every Push comes after the
// channel's own state is settled, and what is iterated here is local.
std::optional<Error> Channel::HandleMethod(IncomingMethod method) {
  if (auto* deliver = std::get_if<BasicDeliver>(&method)) {
    deliver_ = std::move(*deliver);
    contentIsReturn_ = false;
    expect_ = Expect::kHeader;
    return std::nullopt;
  }
  if (std::holds_alternative<BasicReturn>(method)) {
    contentIsReturn_ = true;
    expect_ = Expect::kHeader;
    return std::nullopt;
  }
  if (auto* ack = std::get_if<BasicAck>(&method)) {
    if (!confirms_) return AmqpError(kCommandInvalid, "basic.ack on a channel not in confirm mode");
    std::vector<Confirmation> ready;
    confirms_->Settle(ack->deliveryTag, ack->multiple, true, ready);
    for (const Confirmation& c : ready)
      confirmations_.Push(c);
    return std::nullopt;
  }
  if (auto* nack = std::get_if<BasicNack>(&method)) {
    if (!confirms_)
      return AmqpError(kCommandInvalid, "basic.nack on a channel not in confirm mode");
    std::vector<Confirmation> ready;
    confirms_->Settle(nack->deliveryTag, nack->multiple, false, ready);
    for (const Confirmation& c : ready)
      confirmations_.Push(c);
    return std::nullopt;
  }
  if (auto* close = std::get_if<ChannelClose>(&method)) {
    connection_->Append(id_, ChannelCloseOk{});
    connection_->Wake();
    Finish(AmqpError(close->replyCode, close->replyText));
    return std::nullopt;
  }
  if (std::holds_alternative<ChannelCloseOk>(method)) {
    if (!closing_) return AmqpError(kUnexpectedFrame, "unexpected channel.close-ok");
    Finish(std::nullopt);
    return std::nullopt;
  }
  if (auto* flow = std::get_if<ChannelFlow>(&method)) {
    connection_->Append(id_, ChannelFlowOk{flow->active});
    connection_->Wake();
    return std::nullopt;
  }
  if (auto* cancel = std::get_if<BasicCancel>(&method)) {
    // The broker cancelled the consumer (its queue was deleted, for one): its stream ends.
    if (const auto it = consumers_.find(cancel->consumerTag); it != consumers_.end()) {
      it->second->Close();
      consumers_.erase(it);
    }
    if (!cancel->noWait) {
      connection_->Append(id_, BasicCancelOk{cancel->consumerTag});
      connection_->Wake();
    }
    return std::nullopt;
  }
  if (auto* consumeOk = std::get_if<BasicConsumeOk>(&method)) {
    if (pendingConsumers_.empty()) return AmqpError(kCommandInvalid, "unexpected basic.consume-ok");
    consumers_.insert_or_assign(consumeOk->consumerTag, std::move(pendingConsumers_.front()));
    pendingConsumers_.pop_front();
  } else if (auto* cancelOk = std::get_if<BasicCancelOk>(&method)) {
    if (const auto it = consumers_.find(cancelOk->consumerTag); it != consumers_.end()) {
      it->second->Close();
      consumers_.erase(it);
    }
  } else if (std::holds_alternative<ConnectionStart>(method) ||
             std::holds_alternative<ConnectionTune>(method) ||
             std::holds_alternative<ConnectionOpenOk>(method) ||
             std::holds_alternative<ConnectionClose>(method) ||
             std::holds_alternative<ConnectionCloseOk>(method) ||
             std::holds_alternative<ConnectionBlocked>(method) ||
             std::holds_alternative<ConnectionUnblocked>(method)) {
    return AmqpError(kCommandInvalid, "connection method on a channel");
  }
  // Every other method is the reply to the call waiting on this channel.
  replies_.Push(std::move(method));
  return std::nullopt;
}

void Channel::Finish(std::optional<Error> error) {
  if (closed_) return;
  closed_ = true;
  closeError_ = std::move(error);
  if (confirms_) {
    std::vector<Confirmation> ready;
    confirms_->FailOutstanding(ready);
    for (const Confirmation& c : ready)
      confirmations_.Push(c);
  }
  confirmations_.Close();
  const auto consumers = std::exchange(consumers_, {});
  for (const auto& [tag, stream] : consumers)
    stream->Close();
  const auto pending = std::exchange(pendingConsumers_, {});
  for (const auto& stream : pending)
    stream->Close();
  replies_.Close();
  closedNotice_.Set();
  connection_->ReleaseChannel(id_);
}

std::optional<Error> Delivery::Ack(bool multiple) const {
  if (!acknowledger) return LocalError("delivery has no channel");
  return acknowledger->Ack(deliveryTag, multiple);
}

std::optional<Error> Delivery::Nack(bool multiple, bool requeue) const {
  if (!acknowledger) return LocalError("delivery has no channel");
  return acknowledger->Nack(deliveryTag, multiple, requeue);
}

}  // namespace telquist::amqp
