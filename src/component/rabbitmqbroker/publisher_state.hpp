#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "amqp/confirm_tracker.hpp"
#include "amqp/publish_window.hpp"
#include "base/out_message.hpp"

namespace telquist::rabbitmqbroker {

using OutgoingMessagePtr = std::shared_ptr<OutgoingMessage>;

// What the publisher does next on its channel.
enum class PublisherStep : std::uint8_t {
  kPublishCarried,              // publish TakeCarried(): what earlier channels left goes first
  kAwaitConfirmation,           // take nothing more; only the next confirmation moves things on
  kAwaitMessageOrClose,         // nothing in flight: the next message, or the channel's close
  kAwaitMessageOrConfirmation,  // room and confirmations due: whichever comes first
  kAwaitClose,   // closed with messages to carry: the close notice, then a new channel
  kNextChannel,  // this channel is done with; open the next one
};

// How a message left the window or a failed publish.
enum class Settled : std::uint8_t {
  kConfirmed,    // acknowledged by the broker: its request is acknowledged
  kRefused,      // refused by the broker (a nack, or its channel closed): its request refused
  kUnconfirmed,  // the link was lost first and it answers a request: refused, never carried
  kCarried,      // the link was lost first: it goes again on the next channel
};

struct Settlement {
  Settled how;
  OutgoingMessagePtr message;
};

// The publisher's decisions without I/O: which message goes next, when it waits for a
// confirmation, how each confirmation settles the oldest message in flight, what a closed channel
// hands on to the next one and in which order, and which answer is dropped. The coroutine around
// it takes messages, publishes, waits and settles origins as it is told.
//
// Statuses may arrive twice, never out of order: a status the channel could not see through goes
// first on the next channel, those the link lost unconfirmed before those that never left. An
// answer to a request is never carried: its request comes again with the channel it came on, and
// is answered anew.
class PublisherState {
 public:
  // Up to `window` messages unconfirmed at once (at least one).
  explicit PublisherState(std::size_t window) : window_(window), inFlight_(window) {}

  // A new channel, in confirm mode: nothing in flight, its close not seen yet. What earlier
  // channels carried stays, in its order.
  void BeginChannel();

  // The next step, given whether the channel has closed by now.
  PublisherStep Next(bool channelClosed) const;

  // The oldest carried message, taken to be published (kPublishCarried).
  OutgoingMessagePtr TakeCarried();

  // Whether `message` is published at all: an answer whose request's channel has closed is
  // dropped, as its request is delivered again and answered anew.
  static bool Publishable(const OutgoingMessage& message);

  // `message` went out with its confirmation sequence number.
  void Published(std::uint64_t sequence, OutgoingMessagePtr message);

  // `message` could not be published. True when it is carried to the next channel (the channel
  // had closed and it is a status); false when it is lost.
  bool PublishFailed(OutgoingMessagePtr message, bool channelClosed);

  // The channel's next confirmation, given whether the channel and the link have closed by now.
  // Appends how each message it settles ends to `settled`, oldest first: none for a
  // confirmation of no message in flight, every message left for the end of a closed channel's
  // confirmations.
  void Settle(const amqp::Confirmation& confirmation, bool channelClosed, bool linkLost,
              std::vector<Settlement>& settled);

  // The channel's close notice has been taken.
  void CloseNoticed() { closeNoticed_ = true; }

  bool InFlightEmpty() const { return inFlight_.Empty(); }
  std::size_t CarriedCount() const { return carried_.size(); }

 private:
  void settleOldest(bool ack, bool linkLost, std::vector<Settlement>& settled);

  std::size_t window_;
  amqp::PublishWindow<OutgoingMessagePtr> inFlight_;
  // Messages earlier channels could not see through, in the order they go on the next one.
  std::deque<OutgoingMessagePtr> carried_;
  // Unconfirmed messages of this channel carried so far: they go before the messages carried
  // over from an earlier channel that this one has not published yet, each after the one before.
  std::size_t keptUnconfirmed_ = 0;
  bool closeNoticed_ = false;
};

}  // namespace telquist::rabbitmqbroker
