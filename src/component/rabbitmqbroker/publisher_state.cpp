#include "component/rabbitmqbroker/publisher_state.hpp"

#include <utility>

namespace telquist::rabbitmqbroker {
namespace {

// Whether a message that its channel could not see through goes first on the next channel: a
// status does, an answer to a request does not.
bool KeptForTheNextChannel(const OutgoingMessage& message) {
  return !message.Origin;
}

}  // namespace

void PublisherState::BeginChannel() {
  inFlight_ = amqp::PublishWindow<OutgoingMessagePtr>(window_);
  keptUnconfirmed_ = 0;
  closeNoticed_ = false;
}

PublisherStep PublisherState::Next(bool channelClosed) const {
  if (!carried_.empty() && !inFlight_.Full() && !channelClosed) {
    return PublisherStep::kPublishCarried;
  }
  // A channel that closes hands out every message still unconfirmed, as not confirmed.
  if (!inFlight_.Empty() && (inFlight_.Full() || !carried_.empty() || channelClosed)) {
    return PublisherStep::kAwaitConfirmation;
  }
  if (inFlight_.Empty()) {
    if (closeNoticed_) return PublisherStep::kNextChannel;
    // Closed with messages still to carry: none is taken before they have gone.
    if (!carried_.empty()) return PublisherStep::kAwaitClose;
    return PublisherStep::kAwaitMessageOrClose;
  }
  return PublisherStep::kAwaitMessageOrConfirmation;
}

OutgoingMessagePtr PublisherState::TakeCarried() {
  OutgoingMessagePtr message = std::move(carried_.front());
  carried_.pop_front();
  return message;
}

bool PublisherState::Publishable(const OutgoingMessage& message) {
  return !(message.Origin && message.Origin->acknowledger && message.Origin->acknowledger->Lost());
}

void PublisherState::Published(std::uint64_t sequence, OutgoingMessagePtr message) {
  inFlight_.Published(sequence, std::move(message));
}

bool PublisherState::PublishFailed(OutgoingMessagePtr message, bool channelClosed) {
  // Taken after the channel had closed, it never left: it waits for the next channel rather
  // than being lost with this one, after what this channel carries already.
  if (!channelClosed || !KeptForTheNextChannel(*message)) return false;
  carried_.push_back(std::move(message));
  return true;
}

void PublisherState::Settle(const amqp::Confirmation& confirmation, bool channelClosed,
                            bool linkLost, std::vector<Settlement>& settled) {
  if (inFlight_.Oldest() == confirmation.deliveryTag) {
    settleOldest(confirmation.ack, linkLost, settled);
    return;
  }
  // The channel's confirmations ran out with messages unconfirmed, which its close never leaves:
  // they count as not confirmed all the same rather than being waited for forever.
  if (confirmation.deliveryTag == 0 && channelClosed) {
    while (!inFlight_.Empty())
      settleOldest(false, linkLost, settled);
  }
}

void PublisherState::settleOldest(bool ack, bool linkLost, std::vector<Settlement>& settled) {
  const auto oldest = inFlight_.Oldest();
  OutgoingMessagePtr message = std::move(*inFlight_.Settle(amqp::Confirmation{*oldest, ack}));
  if (ack) {
    settled.push_back({Settled::kConfirmed, std::move(message)});
  } else if (!linkLost) {
    settled.push_back({Settled::kRefused, std::move(message)});
  } else if (!KeptForTheNextChannel(*message)) {
    settled.push_back({Settled::kUnconfirmed, std::move(message)});
  } else {
    const auto at = static_cast<std::ptrdiff_t>(keptUnconfirmed_++);
    carried_.insert(carried_.begin() + at, message);
    settled.push_back({Settled::kCarried, std::move(message)});
  }
}

}  // namespace telquist::rabbitmqbroker
