/*
 * Turns calls on an AMQP channel into frames and incoming frames into results. A call appends its
 * frames to the connection's outgoing buffer and flushes it; the connection hands each incoming
 * frame to HandleFrame, where state_ makes events of it and Apply passes these to the queues that
 * callers wait on. Replies carry no request identifier and are matched by order alone. When the
 * channel ends, Apply closes the queues, which wakes the waiting coroutines. These use a bare
 * this, so the caller must keep the Channel alive until they finish.
 */
#include "amqp/channel.hpp"

#include <algorithm>
#include <utility>

#include "amqp/field_table.hpp"
#include "amqp/frame.hpp"

namespace telquist::amqp {
namespace {

// Finds a bad table before anything is written, so the caller gets a local error and the channel
// stays usable.
std::optional<Error> CheckTable(const FieldTable& table) {
  if (auto problem = CheckFieldTable(table))
    return LocalError("refused before sending: " + *problem);
  return std::nullopt;
}

}  // namespace

// connection_ is initialised first because the notice and both queues take their executor from it;
// the order of the member declarations ensures this.
Channel::Channel(PassKey, std::shared_ptr<Connection> connection, std::uint16_t id)
    : connection_(std::move(connection)),
      state_(id),
      closedNotice_(connection_->Executor()),
      replies_(connection_->Executor()),
      confirmations_(connection_->Executor()) {}

// closeError_ is empty while a close is still under way and after a close without an error; the
// general text covers both cases.
Error Channel::ClosedError() const {
  if (closeError_) return *closeError_;
  return AmqpError(kChannelError, "channel is closed");
}

// Success means that the frame was queued, not that the broker has accepted it. A channel that is
// still closing refuses new methods just like a closed one.
template <class M>
std::optional<Error> Channel::Send(const M& method) {
  if (state_.IsClosed() || state_.IsClosing()) return ClosedError();
  if (auto error = AppendMethod(connection_->Outgoing(), Id(), method)) return error;
  connection_->Flush();
  return std::nullopt;
}

// Takes the next entry of replies_ as the answer to this method, so a second call must not start
// before the first has its reply. If the channel ends meanwhile, replies_ is closed and the caller
// gets the close error. A reply of another type is used up and reported as an error.
template <class Reply, class M>
asio::awaitable<std::expected<Reply, Error>> Channel::Call(const M& method) {
  if (auto error = Send(method)) co_return std::unexpected(std::move(*error));
  auto reply = co_await replies_.Receive();
  if (!reply) co_return std::unexpected(ClosedError());
  if (auto* typed = std::get_if<Reply>(&*reply)) co_return std::move(*typed);
  co_return std::unexpected(AmqpError(kCommandInvalid, "unexpected reply from the broker"));
}

// Method structs are built in named locals before being awaited on (g++ 12 temporaries: see
// CONTRIBUTING.md).
asio::awaitable<std::optional<Error>> Channel::OpenOnBroker() {
  const ChannelOpen method;
  auto reply = co_await Call<ChannelOpenOk>(method);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

asio::awaitable<std::expected<QueueDeclareOk, Error>> Channel::QueueDeclare(
    std::string_view name, const QueueDeclareOptions& options) {
  if (auto error = CheckTable(options.arguments)) co_return std::unexpected(std::move(*error));
  // The bare false is AMQP's no-wait flag: it must stay off, since Call waits for a reply that the
  // broker would otherwise not send.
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

// With the flags all false, the queue is deleted even if it has consumers or messages. The result
// is the message count from the broker's reply.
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
  // A prefetch size of 0 sets no limit in bytes, so only the message count restricts deliveries.
  const BasicQos method{0, prefetchCount, global};
  auto reply = co_await Call<BasicQosOk>(method);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<DeliveryStream>, Error>> Channel::Consume(
    std::string_view queue, std::string_view consumerTag, const ConsumeOptions& options) {
  if (auto error = CheckTable(options.arguments)) co_return std::unexpected(std::move(*error));
  // Tested before the consumer is filed, so that a closed channel is not left expecting a
  // consume-ok.
  if (state_.IsClosed() || state_.IsClosing()) co_return std::unexpected(ClosedError());
  // The reader files the stream under the tag of consume-ok, before any delivery can follow it.
  auto stream = std::make_shared<DeliveryStream>(connection_->Executor());
  // Both steps must precede the call: Apply gives the front entry of pendingConsumers_ to the next
  // consume-ok, which the reader may handle before this coroutine resumes.
  pendingConsumers_.push_back(Consumer{stream, options.onUndecodable});
  state_.ExpectConsumer(options.noAck, options.maxBodySize);
  const BasicConsume method{std::string(queue), std::string(consumerTag), false,
                            options.noAck,      options.exclusive,        false,
                            options.arguments};
  auto reply = co_await Call<BasicConsumeOk>(method);
  if (!reply) {
    // The entry is found by its stream, not by position, as other calls may have added or removed
    // entries during the wait. If the channel has ended, the list is already empty and nothing is
    // erased.
    std::erase_if(pendingConsumers_, [&stream](const Consumer& c) { return c.stream == stream; });
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return stream;
}

asio::awaitable<std::optional<Error>> Channel::ConfirmSelect() {
  const amqp::ConfirmSelect method{false};
  auto reply = co_await Call<ConfirmSelectOk>(method);
  if (!reply) co_return std::move(reply.error());
  // Set only after the broker's reply, so a refused request leaves the numbering off. Await this
  // call before the first publish that needs a number.
  state_.ConfirmSelected();
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::uint64_t, Error>> Channel::Publish(
    std::string_view exchange, std::string_view routingKey, const BasicProperties& properties,
    std::string_view body, bool mandatory) {
  if (state_.IsClosed() || state_.IsClosing()) co_return std::unexpected(ClosedError());
  if (auto problem = CheckProperties(properties)) {
    co_return std::unexpected(LocalError("refused before sending: " + *problem));
  }
  std::string& outgoing = connection_->Outgoing();
  // The outgoing buffer may already hold other frames. If writing fails with 120 bytes pending,
  // the buffer is cut back to 120, which removes the partial message and keeps the rest. Nothing
  // is awaited in between, so no other coroutine can append after the mark.
  const std::size_t mark = outgoing.size();
  Writer out(outgoing);
  WritePublishFrames(out, Id(), connection_->Tuned().frameMax,
                     BasicPublish{exchange, routingKey, mandatory, false}, properties, body);
  if (!out.Ok()) {
    outgoing.resize(mark);
    co_return std::unexpected(
        LocalError("refused before sending: a name or text is longer than 255 bytes"));
  }
  connection_->Flush();
  // Counted only once the frames are written, so a refused message uses up no sequence number.
  co_return state_.Published();
}

// On a closed and drained queue this returns at once each time, so a loop over confirmations has
// to stop at sequence number 0.
asio::awaitable<Confirmation> Channel::NextConfirmation() {
  auto confirmation = co_await confirmations_.Receive();
  co_return confirmation.value_or(Confirmation{0, false});
}

// With multiple set, AMQP settles each outstanding delivery up to and including the tag: with 5, 6
// and 7 open, acknowledging 7 settles all three.
std::optional<Error> Channel::Ack(std::uint64_t deliveryTag, bool multiple) {
  return Send(BasicAck{deliveryTag, multiple});
}

std::optional<Error> Channel::Nack(std::uint64_t deliveryTag, bool multiple, bool requeue) {
  return Send(BasicNack{deliveryTag, multiple, requeue});
}

// Waits for the closed notice and not for a reply, so it also returns if the connection ends
// before close-ok arrives.
asio::awaitable<std::optional<Error>> Channel::Close() {
  if (state_.IsClosed()) co_return ClosedError();
  state_.BeginClose(connection_->Outgoing());
  connection_->Flush();
  co_await closedNotice_.Wait();
  co_return closeError_;
}

asio::awaitable<CloseNotice> Channel::WaitClosed() {
  co_await closedNotice_.Wait();
  co_return CloseNotice{closeError_};
}

// Flushing comes before Apply so that answers written by the protocol state go out before any
// resumed coroutine adds its own frames. The events are applied even when the frame gave an error.
std::optional<Error> Channel::HandleFrame(const FrameView& frame) {
  std::vector<ChannelEvent> events;
  auto error = state_.OnFrame(frame, connection_->Outgoing(), events);
  connection_->Flush();
  Apply(events);
  return error;
}

// Ends the channel without a frame of its own, yet through the same events, so the cleanup in
// Apply is shared.
void Channel::Finish(std::optional<Error> error) {
  std::vector<ChannelEvent> events;
  state_.End(std::move(error), events);
  Apply(events);
}

// A Push may resume the receiving coroutine before it returns, so the events come after the
// channel's protocol state is settled, and what is iterated here is local.
void Channel::Apply(std::vector<ChannelEvent>& events) {
  for (ChannelEvent& event : events) {
    if (auto* reply = std::get_if<ChannelReply>(&event)) {
      replies_.Push(std::move(reply->method));
    } else if (auto* delivery = std::get_if<Delivery>(&event)) {
      const auto it = consumers_.find(delivery->consumerTag);
      if (it == consumers_.end()) continue;
      // The delivery keeps the channel alive, so it can still be acknowledged after the consumer
      // has let go of its own pointer.
      delivery->acknowledger = shared_from_this();
      // A local copy keeps the stream alive if the resumed consumer removes the entry during Push.
      const std::shared_ptr<DeliveryStream> stream = it->second.stream;
      stream->Push(std::move(*delivery));
    } else if (auto* undecodable = std::get_if<UndecodableDelivery>(&event)) {
      const auto it = consumers_.find(undecodable->consumerTag);
      if (it == consumers_.end() || !it->second.onUndecodable) continue;
      // A copy: the callback may end the consumer and with it the entry.
      const auto onUndecodable = it->second.onUndecodable;
      onUndecodable(*undecodable);
    } else if (auto* confirmation = std::get_if<Confirmation>(&event)) {
      confirmations_.Push(*confirmation);
    } else if (auto* started = std::get_if<ConsumerStarted>(&event)) {
      if (pendingConsumers_.empty()) continue;
      // The broker answers in the order of the requests, so the oldest pending consumer belongs to
      // this tag.
      consumers_.insert_or_assign(started->tag, std::move(pendingConsumers_.front()));
      pendingConsumers_.pop_front();
    } else if (auto* ended = std::get_if<ConsumerEnded>(&event)) {
      if (const auto it = consumers_.find(ended->tag); it != consumers_.end()) {
        // The entry is removed before the stream is closed, since Close may resume a receiver that
        // uses the channel again. Deliveries already buffered can still be received.
        const std::shared_ptr<DeliveryStream> stream = std::move(it->second.stream);
        consumers_.erase(it);
        stream->Close();
      }
    } else if (auto* end = std::get_if<ChannelEnded>(&event)) {
      // Stored before any queue is closed, because a woken caller reads it through ClosedError.
      closeError_ = std::move(end->error);
      confirmations_.Close();
      // Moved into a local map, so a resumed coroutine cannot disturb the iteration. Emptying the
      // member also breaks the cycle in which buffered deliveries hold the channel that holds
      // their stream.
      const auto consumers = std::exchange(consumers_, {});
      for (const auto& [tag, consumer] : consumers)
        consumer.stream->Close();
      // These streams belong to Consume calls still waiting for consume-ok; closing replies_ below
      // makes those calls fail.
      const auto pending = std::exchange(pendingConsumers_, {});
      for (const auto& consumer : pending)
        consumer.stream->Close();
      replies_.Close();
      closedNotice_.Set();
      // Comes last, as the connection may drop its reference to this channel here.
      connection_->ReleaseChannel(Id());
    }
  }
}

// The acknowledger is set in Apply; a delivery that did not come through there gets a local error
// instead of a null dereference.
std::optional<Error> Delivery::Ack(bool multiple) const {
  if (!acknowledger) return LocalError("delivery has no channel");
  return acknowledger->Ack(deliveryTag, multiple);
}

std::optional<Error> Delivery::Nack(bool multiple, bool requeue) const {
  if (!acknowledger) return LocalError("delivery has no channel");
  return acknowledger->Nack(deliveryTag, multiple, requeue);
}

}  // namespace telquist::amqp
