#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "amqp/confirm_tracker.hpp"
#include "amqp/content.hpp"
#include "amqp/delivery.hpp"
#include "amqp/error.hpp"
#include "amqp/frame.hpp"
#include "amqp/methods.hpp"

namespace telquist::amqp {

// What a frame made of a channel, for its owner to act on once the state is settled.
struct ChannelReply {  // the reply to the call waiting on the channel
  IncomingMethod method;
};
struct ConsumerStarted {  // basic.consume-ok: the oldest pending consume is `tag`
  std::string tag;
};
struct ConsumerEnded {  // cancel-ok, or the broker cancelled the consumer
  std::string tag;
};
struct ChannelEnded {  // closed; no error after a clean close
  std::optional<Error> error;
};
// A delivery whose content header is sound but whose properties cannot be decoded, or whose body
// is longer than its consumer takes (`reason` says which). Its body was read to the end (and, when
// over the limit, not kept) and, for a consumer that acknowledges, basic.reject (no requeue) is
// already on its way, so a dead-letter exchange can take it and the deliveries behind it still
// come.
struct UndecodableDelivery {
  std::uint64_t deliveryTag = 0;
  std::string consumerTag;
  std::string routingKey;
  std::string reason;
  bool oversized = false;  // the body was over the limit; else the properties were unreadable
};
using ChannelEvent = std::variant<ChannelReply, Delivery, Confirmation, ConsumerStarted,
                                  ConsumerEnded, ChannelEnded, UndecodableDelivery>;

// One AMQP channel's protocol without I/O: frames in; frames to send, events and errors out.
// Content assembly (method, header, body frames), confirm bookkeeping, consumer tags and the close
// handshake live here; the Asio channel only moves bytes and wakes waiters.
class ChannelState {
 public:
  explicit ChannelState(std::uint16_t id) : id_(id) {}

  std::uint16_t Id() const noexcept { return id_; }
  bool IsClosed() const noexcept { return closed_; }
  bool IsClosing() const noexcept { return closing_; }

  // One frame for this channel. Frames to send are appended to `out`, events to `events`. An
  // error breaks the protocol: the connection must close with its code.
  std::optional<Error> OnFrame(const FrameView& frame, std::string& out,
                               std::vector<ChannelEvent>& events);

  // Local steps. A basic.consume is about to be sent: its consume-ok names a consumer, which
  // settles its deliveries itself unless `noAck`, and takes bodies of at most `maxBodySize` bytes
  // (0: any).
  void ExpectConsumer(bool noAck = false, std::uint64_t maxBodySize = 0) {
    pendingConsumers_.push_back({{}, noAck, maxBodySize});
  }
  void ConfirmSelected();
  // The confirmation sequence number of a message just published (0 outside confirm mode).
  std::uint64_t Published();
  // channel.close 200 appended to `out` (once).
  void BeginClose(std::string& out);
  // Ends the channel: every message still unconfirmed comes out as not confirmed, then
  // ChannelEnded. Nothing when already ended.
  void End(std::optional<Error> error, std::vector<ChannelEvent>& events);

 private:
  std::optional<Error> onMethod(IncomingMethod method, std::string& out,
                                std::vector<ChannelEvent>& events);
  std::optional<Error> completeContent(std::string& out, std::vector<ChannelEvent>& events);
  struct Consumer;
  const Consumer* findConsumer(std::string_view tag) const;
  bool eraseConsumer(const std::string& tag);

  std::uint16_t id_;
  bool closed_ = false;
  bool closing_ = false;
  std::optional<ConfirmTracker> confirms_;
  struct Consumer {
    std::string tag;
    bool noAck = false;
    std::uint64_t maxBodySize = 0;
  };
  std::vector<Consumer> consumers_;
  std::deque<Consumer> pendingConsumers_;  // each consume awaiting its consume-ok, without its tag

  // Content being assembled: a deliver or return method, its header, then its body frames.
  enum class Expect : std::uint8_t { kMethod, kHeader, kBody };
  Expect expect_ = Expect::kMethod;
  bool contentIsReturn_ = false;
  BasicDeliver deliver_;
  ContentHeader header_;
  DecodeFault propertiesFault_ = DecodeFault::kNone;
  // The body is longer than its consumer takes: its frames are counted, not kept.
  bool oversized_ = false;
  std::uint64_t bodyRead_ = 0;
  std::string body_;
};

// Appends one method frame to `out`; refused (nothing appended) when a field does not fit its wire
// type.
template <class M>
std::optional<Error> AppendMethod(std::string& out, std::uint16_t channel, const M& method) {
  const std::size_t mark = out.size();
  Writer writer(out);
  const std::size_t frame = BeginFrame(writer, kFrameMethod, channel);
  EncodeMethod(writer, method);
  EndFrame(writer, frame);
  if (!writer.Ok()) {
    out.resize(mark);
    return LocalError("refused before sending: a name or text is longer than 255 bytes");
  }
  return std::nullopt;
}

}  // namespace telquist::amqp
