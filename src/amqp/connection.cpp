#include "amqp/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <utility>

#include "amqp/channel.hpp"
#include "amqp/field_table.hpp"
#include "amqp/spawn.hpp"

namespace telquist::amqp {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Frames may be this large before Tune.
constexpr std::uint32_t kUntunedFrameLimit = 128 * 1024;

Error DecodeError(DecodeFault fault) {
  return AmqpError(kFrameError, DescribeFault(fault));
}

}  // namespace

Connection::Connection(PassKey, asio::any_io_executor executor, Uri uri, ConnectOptions options)
    : executor_(executor),
      uri_(std::move(uri)),
      options_(std::move(options)),
      transport_(executor),
      readBuffer_(kUntunedFrameLimit + kFrameOverhead),
      frameLimit_(kUntunedFrameLimit),
      writerWake_(executor, 1),
      heartbeatTimer_(executor),
      receiveTimer_(executor),
      closedNotice_(executor) {}

Connection::~Connection() = default;

asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Connection::Open(
    const Uri& uri, const ConnectOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  auto self = std::make_shared<Connection>(PassKey{}, executor, uri, options);
  if (auto error = co_await self->Handshake()) {
    self->Teardown(*error, false);
    co_return std::unexpected(std::move(*error));
  }
  self->Start();
  co_return self;
}

asio::awaitable<std::optional<Error>> Connection::WriteNow() {
  const asio::error_code ec = co_await transport_.Write(outgoing_);
  outgoing_.clear();
  lastSent_ = Clock::now();
  if (ec) co_return LocalError("write to the broker failed: " + ec.message());
  co_return std::nullopt;
}

asio::awaitable<std::expected<FrameView, Error>> Connection::NextFrame() {
  for (;;) {
    const std::span<const std::uint8_t> pending(readBuffer_.data() + readStart_,
                                                readEnd_ - readStart_);
    const FrameParse parse = ParseFrame(pending, frameLimit_);
    if (parse.status == FrameStatus::kFrame) {
      readStart_ += parse.consumed;
      co_return parse.frame;
    }
    if (parse.status == FrameStatus::kFault) co_return std::unexpected(DecodeError(parse.fault));

    // Let what the frames just dispatched woke (a publisher answering its confirmation) run and
    // send before this read goes to the socket, which would mostly find it empty.
    if (started_) co_await asio::post(executor_, asio::use_awaitable);
    if (closed_) co_return std::unexpected(AmqpError(kChannelError, "connection is closed"));
    // The frame views handed out earlier are dead by now: the caller asked for the next one.
    if (readStart_ > 0) {
      std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_, readEnd_ - readStart_);
      readEnd_ -= readStart_;
      readStart_ = 0;
    }
    if (readEnd_ == readBuffer_.size()) readBuffer_.resize(readBuffer_.size() * 2);
    auto [ec, n] = co_await transport_.ReadSome(
        std::span<std::uint8_t>(readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_));
    if (ec) {
      co_return std::unexpected(LocalError(ec == asio::error::eof
                                               ? std::string("connection closed by the broker")
                                               : "read from the broker failed: " + ec.message()));
    }
    readEnd_ += n;
    lastReceived_ = Clock::now();
  }
}

asio::awaitable<std::expected<IncomingMethod, Error>> Connection::NextMethod() {
  for (;;) {
    auto frame = co_await NextFrame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (frame->type == kFrameHeartbeat && frame->channel == 0) continue;
    if (frame->type != kFrameMethod || frame->channel != 0) {
      co_return std::unexpected(
          AmqpError(kUnexpectedFrame, "unexpected frame during the handshake"));
    }
    IncomingMethod method;
    const MethodDecode decode = DecodeMethod(frame->payload, method);
    if (decode.fault != DecodeFault::kNone) co_return std::unexpected(DecodeError(decode.fault));
    co_return method;
  }
}

void Connection::Start() {
  started_ = true;
  lastReceived_ = Clock::now();
  const auto spawn = [self = shared_from_this()](asio::awaitable<void> task) {
    SpawnTask(self->executor_, std::move(task), [self](const std::string& what) {
      self->Teardown(LocalError("AMQP connection task failed: " + what), false);
    });
  };
  spawn(ReadLoop());
  spawn(WriteLoop());
  spawn(HeartbeatLoop());
  spawn(ReceiveDeadlineLoop());
}

asio::awaitable<void> Connection::ReadLoop() {
  while (!closed_) {
    auto frame = co_await NextFrame();
    if (closed_) co_return;
    if (!frame) {
      // The broker closing the socket right after our close is a clean end.
      if (closing_) {
        Teardown(std::nullopt, false);
      } else {
        FailProtocol(std::move(frame.error()));
      }
      co_return;
    }
    if (auto error = Dispatch(*frame)) FailProtocol(std::move(*error));
  }
}

asio::awaitable<void> Connection::WriteLoop() {
  for (;;) {
    if (outgoing_.empty()) {
      if (closed_) break;
      auto [ec, ignored] = co_await writerWake_.async_receive(kAsTuple);
      if (ec && outgoing_.empty()) break;
      continue;
    }
    writing_.swap(outgoing_);
    writerBusy_ = true;
    const asio::error_code ec = co_await transport_.Write(writing_);
    writerBusy_ = false;
    writing_.clear();
    if (ec) {
      Teardown(LocalError("write to the broker failed: " + ec.message()), false);
      break;
    }
    lastSent_ = Clock::now();
    if (closed_ && outgoing_.empty()) break;
  }
  if (closeAfterFlush_) transport_.Close();
}

asio::awaitable<void> Connection::HeartbeatLoop() {
  const auto half = std::chrono::milliseconds(tuning_.heartbeat * 500);
  while (!closed_) {
    heartbeatTimer_.expires_after(half);
    co_await heartbeatTimer_.async_wait(kAsTuple);
    if (closed_) co_return;
    if (Clock::now() - lastSent_ > half - std::chrono::seconds(1)) {
      Writer out(outgoing_);
      WriteHeartbeat(out);
      ++heartbeatsSent_;
      Wake();
    }
  }
}

asio::awaitable<void> Connection::ReceiveDeadlineLoop() {
  const auto allowed = std::chrono::milliseconds(tuning_.heartbeat * 1500);
  while (!closed_) {
    receiveTimer_.expires_at(lastReceived_ + allowed);
    co_await receiveTimer_.async_wait(kAsTuple);
    if (closed_) co_return;
    if (Clock::now() >= lastReceived_ + allowed) {
      Teardown(LocalError("no frame from the broker within " + std::to_string(allowed.count()) +
                          " ms: heartbeat missed"),
               false);
      co_return;
    }
  }
}

std::optional<Error> Connection::Dispatch(const FrameView& frame) {
  if (frame.type == kFrameHeartbeat) {
    // AMQP 0-9-1 4.2.7: a heartbeat on any other channel is a frame error.
    if (frame.channel != 0) return AmqpError(kFrameError, "heartbeat frame on a channel");
    ++heartbeatsReceived_;
    return std::nullopt;
  }
  if (frame.channel == 0) {
    if (frame.type != kFrameMethod)
      return AmqpError(kUnexpectedFrame, "content frame on channel 0");
    IncomingMethod method;
    const MethodDecode decode = DecodeMethod(frame.payload, method);
    if (decode.fault != DecodeFault::kNone) return DecodeError(decode.fault);
    // AMQP 0-9-1 2.2.4: once close is sent, every method but close and close-ok is discarded.
    if (closing_ && !std::holds_alternative<ConnectionClose>(method) &&
        !std::holds_alternative<ConnectionCloseOk>(method)) {
      return std::nullopt;
    }
    return DispatchConnectionMethod(std::move(method));
  }
  if (closing_) return std::nullopt;
  const auto it = channels_.find(frame.channel);
  // Frames for a channel we no longer know (closed on our side) are dropped, as the broker
  // may still have had some in flight.
  if (it == channels_.end()) return std::nullopt;
  const std::shared_ptr<Channel> channel = it->second;
  return channel->HandleFrame(frame);
}

std::optional<Error> Connection::DispatchConnectionMethod(IncomingMethod method) {
  if (auto* close = std::get_if<ConnectionClose>(&method)) {
    Append(0, ConnectionCloseOk{});
    Teardown(AmqpError(close->replyCode, close->replyText), true);
    return std::nullopt;
  }
  if (std::holds_alternative<ConnectionCloseOk>(method)) {
    if (!closing_) return AmqpError(kUnexpectedFrame, "unexpected connection.close-ok");
    Teardown(std::nullopt, false);
    return std::nullopt;
  }
  if (std::holds_alternative<ConnectionBlocked>(method)) {
    blocked_ = true;
    return std::nullopt;
  }
  if (std::holds_alternative<ConnectionUnblocked>(method)) {
    blocked_ = false;
    return std::nullopt;
  }
  return AmqpError(kCommandInvalid, "unexpected method on channel 0");
}

void Connection::Wake() {
  if (outgoing_.empty()) return;
  if (!writerBusy_ && !closed_) {
    // The writer is idle, so nothing is queued ahead of these bytes: hand them to the socket now
    // instead of after a hop through the writer (a confirm round trip is most of a publish).
    const std::size_t sent = transport_.TryWrite(outgoing_);
    if (sent > 0) {
      outgoing_.erase(0, sent);
      lastSent_ = Clock::now();
    }
    if (outgoing_.empty()) return;
  }
  writerWake_.try_send(asio::error_code{}, true);
}

void Connection::ReleaseChannel(std::uint16_t id) {
  channels_.erase(id);
}

void Connection::FailProtocol(Error error) {
  // A protocol fault the client found (a frame it cannot read, a method out of place) is told to
  // the broker with its code before the socket goes; transport failures have no code to tell.
  const bool tell =
      error.code == kFrameError || error.code == kCommandInvalid || error.code == kUnexpectedFrame;
  if (tell && !closed_) {
    const std::string reason = error.text.substr(0, 255);
    (void)Append(0, ConnectionClose{static_cast<std::uint16_t>(error.code), reason, 0, 0});
  }
  Teardown(std::move(error), tell);
}

void Connection::Teardown(std::optional<Error> error, bool flush) {
  if (closed_) return;
  closed_ = true;
  closeError_ = error;
  heartbeatTimer_.cancel();
  receiveTimer_.cancel();
  if (flush && !outgoing_.empty()) {
    closeAfterFlush_ = true;
    Wake();
  } else {
    transport_.Close();
  }
  writerWake_.close();

  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) {
    // A clean close of the connection closes its channels cleanly too.
    channel->Finish(error);
  }
  closedNotice_.Set();
}

asio::awaitable<std::expected<std::shared_ptr<Channel>, Error>> Connection::OpenChannel() {
  if (closed_ || closing_)
    co_return std::unexpected(AmqpError(kChannelError, "connection is closed"));
  std::uint16_t id = 0;
  for (std::uint32_t tried = 0; tried < tuning_.channelMax; ++tried) {
    lastChannelId_ = static_cast<std::uint16_t>(lastChannelId_ % tuning_.channelMax + 1);
    if (!channels_.contains(lastChannelId_)) {
      id = lastChannelId_;
      break;
    }
  }
  if (id == 0) co_return std::unexpected(AmqpError(kResourceError, "no free channel id"));

  auto channel = Channel::Make(shared_from_this(), id);
  channels_.emplace(id, channel);
  if (auto error = co_await channel->OpenOnBroker()) co_return std::unexpected(std::move(*error));
  co_return channel;
}

asio::awaitable<std::optional<Error>> Connection::Close() {
  if (closed_) co_return AmqpError(kChannelError, "connection is closed");
  if (!closing_) {
    closing_ = true;
    Append(0, ConnectionClose{kReplySuccess, "kthxbai", 0, 0});
    Wake();
  }
  co_await closedNotice_.Wait();
  co_return closeError_;
}

asio::awaitable<CloseNotice> Connection::WaitClosed() {
  co_await closedNotice_.Wait();
  co_return CloseNotice{closeError_};
}

}  // namespace telquist::amqp
