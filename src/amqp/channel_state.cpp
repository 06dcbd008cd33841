#include "amqp/channel_state.hpp"

#include <algorithm>
#include <utility>

namespace telquist::amqp {
namespace {

// A body is reserved up front only up to this size; a larger announced size grows as it arrives,
// so a bogus header cannot make the client allocate what the broker never sends.
constexpr std::uint64_t kMaxBodyReserve = 16 * 1024 * 1024;

bool IsConnectionMethod(const IncomingMethod& method) {
  return std::holds_alternative<ConnectionStart>(method) ||
         std::holds_alternative<ConnectionTune>(method) ||
         std::holds_alternative<ConnectionOpenOk>(method) ||
         std::holds_alternative<ConnectionClose>(method) ||
         std::holds_alternative<ConnectionCloseOk>(method) ||
         std::holds_alternative<ConnectionBlocked>(method) ||
         std::holds_alternative<ConnectionUnblocked>(method);
}

}  // namespace

void ChannelState::ConfirmSelected() {
  if (!confirms_) confirms_.emplace();
}

std::uint64_t ChannelState::Published() {
  return confirms_ ? confirms_->Publish() : 0;
}

void ChannelState::BeginClose(std::string& out) {
  if (closed_ || closing_) return;
  closing_ = true;
  (void)AppendMethod(out, id_, ChannelClose{kReplySuccess, "kthxbai", 0, 0});
}

void ChannelState::End(std::optional<Error> error, std::vector<ChannelEvent>& events) {
  if (closed_) return;
  closed_ = true;
  if (confirms_) {
    std::vector<Confirmation> ready;
    confirms_->FailOutstanding(ready);
    for (const Confirmation& c : ready)
      events.emplace_back(c);
  }
  consumers_.clear();
  pendingConsumers_.clear();
  events.emplace_back(ChannelEnded{std::move(error)});
}

std::optional<Error> ChannelState::OnFrame(const FrameView& frame, std::string& out,
                                           std::vector<ChannelEvent>& events) {
  if (closed_) return std::nullopt;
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
      return onMethod(std::move(method), out, events);
    }
    case kFrameHeader: {
      if (expect_ != Expect::kHeader)
        return AmqpError(kUnexpectedFrame, "unexpected content header");
      // Properties come from whoever published the message, and the broker passes them on as
      // they are: only a header whose own fields are broken breaks the connection.
      const DecodeFault fault = DecodeContentHeader(frame.payload, header_, propertiesFault_);
      if (fault != DecodeFault::kNone) return AmqpError(kFrameError, DescribeFault(fault));
      body_.clear();
      bodyRead_ = 0;
      // Over its consumer's limit, the body is read past rather than kept: what a publisher sends
      // does not decide what this client holds.
      const Consumer* consumer = findConsumer(deliver_.consumerTag);
      oversized_ = !contentIsReturn_ && consumer != nullptr && consumer->maxBodySize != 0 &&
                   header_.bodySize > consumer->maxBodySize;
      if (!oversized_) {
        body_.reserve(static_cast<std::size_t>(std::min(header_.bodySize, kMaxBodyReserve)));
      }
      expect_ = Expect::kBody;
      return header_.bodySize == 0 ? completeContent(out, events) : std::nullopt;
    }
    case kFrameBody: {
      if (expect_ != Expect::kBody) return AmqpError(kUnexpectedFrame, "unexpected content body");
      if (frame.payload.size() > header_.bodySize - bodyRead_) {
        return AmqpError(kFrameError, "content body longer than its header announced");
      }
      bodyRead_ += frame.payload.size();
      if (!oversized_) {
        body_.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
      }
      return bodyRead_ == header_.bodySize ? completeContent(out, events) : std::nullopt;
    }
    default:
      return AmqpError(kUnexpectedFrame, "unexpected frame type on a channel");
  }
}

std::optional<Error> ChannelState::completeContent(std::string& out,
                                                   std::vector<ChannelEvent>& events) {
  expect_ = Expect::kMethod;
  // Returned (unroutable mandatory) messages are not surfaced: nothing here publishes with
  // mandatory set, and their confirmation still follows.
  if (contentIsReturn_ || closing_) return std::nullopt;
  // A delivery for a consumer cancelled meanwhile stays unacknowledged; the broker requeues it
  // when the channel closes.
  const Consumer* consumer = findConsumer(deliver_.consumerTag);
  if (consumer == nullptr) return std::nullopt;
  if (propertiesFault_ != DecodeFault::kNone || oversized_) {
    // Left unsettled it would come back after every start-over and hold up the ones behind it.
    // A no-ack consumer's delivery is settled already: the broker answers a reject of it by
    // closing the channel (unknown delivery tag).
    if (!consumer->noAck) (void)AppendMethod(out, id_, BasicReject{deliver_.deliveryTag, false});
    body_ = std::string();
    std::string reason = oversized_ ? "message body of " + std::to_string(header_.bodySize) +
                                          " bytes is over the limit of " +
                                          std::to_string(consumer->maxBodySize) + " bytes"
                                    : "message properties cannot be decoded: " +
                                          std::string(DescribeFault(propertiesFault_));
    events.emplace_back(UndecodableDelivery{deliver_.deliveryTag, std::move(deliver_.consumerTag),
                                            std::move(deliver_.routingKey), std::move(reason),
                                            oversized_});
    oversized_ = false;
    return std::nullopt;
  }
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
  events.emplace_back(std::move(delivery));
  return std::nullopt;
}

const ChannelState::Consumer* ChannelState::findConsumer(std::string_view tag) const {
  const auto it = std::find_if(consumers_.begin(), consumers_.end(),
                               [tag](const Consumer& c) { return c.tag == tag; });
  return it == consumers_.end() ? nullptr : &*it;
}

bool ChannelState::eraseConsumer(const std::string& tag) {
  return std::erase_if(consumers_, [&tag](const Consumer& c) { return c.tag == tag; }) > 0;
}

std::optional<Error> ChannelState::onMethod(IncomingMethod method, std::string& out,
                                            std::vector<ChannelEvent>& events) {
  if (IsConnectionMethod(method))
    return AmqpError(kCommandInvalid, "connection method on a channel");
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
  // AMQP 0-9-1 2.2.4: after sending channel.close, only close and close-ok count; whatever the
  // broker had in flight before it saw the close is dropped (content is still read to its end).
  if (closing_ && !std::holds_alternative<ChannelClose>(method) &&
      !std::holds_alternative<ChannelCloseOk>(method)) {
    return std::nullopt;
  }
  if (auto* ack = std::get_if<BasicAck>(&method)) {
    if (!confirms_) return AmqpError(kCommandInvalid, "basic.ack on a channel not in confirm mode");
    std::vector<Confirmation> ready;
    confirms_->Settle(ack->deliveryTag, ack->multiple, true, ready);
    for (const Confirmation& c : ready)
      events.emplace_back(c);
    return std::nullopt;
  }
  if (auto* nack = std::get_if<BasicNack>(&method)) {
    if (!confirms_)
      return AmqpError(kCommandInvalid, "basic.nack on a channel not in confirm mode");
    std::vector<Confirmation> ready;
    confirms_->Settle(nack->deliveryTag, nack->multiple, false, ready);
    for (const Confirmation& c : ready)
      events.emplace_back(c);
    return std::nullopt;
  }
  if (auto* close = std::get_if<ChannelClose>(&method)) {
    (void)AppendMethod(out, id_, ChannelCloseOk{});
    End(AmqpError(close->replyCode, close->replyText), events);
    return std::nullopt;
  }
  if (std::holds_alternative<ChannelCloseOk>(method)) {
    if (!closing_) return AmqpError(kUnexpectedFrame, "unexpected channel.close-ok");
    End(std::nullopt, events);
    return std::nullopt;
  }
  if (auto* flow = std::get_if<ChannelFlow>(&method)) {
    (void)AppendMethod(out, id_, ChannelFlowOk{flow->active});
    return std::nullopt;
  }
  if (auto* cancel = std::get_if<BasicCancel>(&method)) {
    // The broker cancelled the consumer (its queue was deleted, for one): its stream ends.
    if (eraseConsumer(cancel->consumerTag)) events.emplace_back(ConsumerEnded{cancel->consumerTag});
    if (!cancel->noWait) (void)AppendMethod(out, id_, BasicCancelOk{cancel->consumerTag});
    return std::nullopt;
  }
  if (auto* consumeOk = std::get_if<BasicConsumeOk>(&method)) {
    if (pendingConsumers_.empty()) return AmqpError(kCommandInvalid, "unexpected basic.consume-ok");
    Consumer started = pendingConsumers_.front();
    started.tag = consumeOk->consumerTag;
    consumers_.push_back(std::move(started));
    pendingConsumers_.pop_front();
    events.emplace_back(ConsumerStarted{consumeOk->consumerTag});
  } else if (auto* cancelOk = std::get_if<BasicCancelOk>(&method)) {
    if (eraseConsumer(cancelOk->consumerTag))
      events.emplace_back(ConsumerEnded{cancelOk->consumerTag});
  }
  // Every other method is the reply to the call waiting on this channel.
  events.emplace_back(ChannelReply{std::move(method)});
  return std::nullopt;
}

}  // namespace telquist::amqp
