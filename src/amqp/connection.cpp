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
constexpr std::string_view kProtocolHeader{"AMQP\x00\x00\x09\x01", 8};
// Frames may be this large before Tune, and when the broker sets no frame-max.
constexpr std::uint32_t kUntunedFrameLimit = 128 * 1024;
constexpr std::uint32_t kUnlimitedFrameLimit = 64 * 1024 * 1024;
constexpr std::uint16_t kDefaultChannelMax = 2047;
constexpr std::uint16_t kHeartbeatSeconds = 10;

Error DecodeError(DecodeFault fault) {
  return AmqpError(kFrameError, DescribeFault(fault));
}

FieldTable ClientProperties() {
  FieldTable capabilities{{"connection.blocked", true}, {"consumer_cancel_notify", true}};
  return FieldTable{{"product", std::string(kClientProduct)},
                    {"version", std::string(kClientVersion)},
                    {"capabilities", std::move(capabilities)}};
}

bool OffersPlain(std::string_view mechanisms) {
  while (!mechanisms.empty()) {
    const std::size_t space = mechanisms.find(' ');
    if (mechanisms.substr(0, space) == "PLAIN") return true;
    if (space == std::string_view::npos) break;
    mechanisms.remove_prefix(space + 1);
  }
  return false;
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
      handshakeTimer_(executor),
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

asio::awaitable<std::optional<Error>> Connection::Handshake() {
  TransportOptions transportOptions{options_.connectTimeout, uri_.Tls(), options_.caFile};
  if (auto error = co_await transport_.Connect(uri_.host, uri_.port, transportOptions)) {
    co_return error;
  }

  // One deadline for TLS and AMQP together; it closes the socket, which ends whatever step waits.
  handshakeTimer_.expires_after(options_.handshakeTimeout);
  handshakeTimer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->handshakeTimedOut_ = true;
    self->transport_.Close();
  });
  struct StopTimer {
    asio::steady_timer& timer;
    ~StopTimer() { timer.cancel(); }
  } stopTimer{handshakeTimer_};
  const auto timedOut = [this](Error error) {
    return handshakeTimedOut_ ? LocalError("AMQP handshake timed out") : std::move(error);
  };

  if (uri_.Tls()) {
    if (auto error = co_await transport_.Handshake(uri_.host, transportOptions)) {
      co_return timedOut(std::move(*error));
    }
  }

  outgoing_.assign(kProtocolHeader);
  if (auto error = co_await WriteNow()) co_return timedOut(std::move(*error));

  auto start = co_await NextMethod();
  if (!start) co_return timedOut(std::move(start.error()));
  const auto* startMethod = std::get_if<ConnectionStart>(&*start);
  if (startMethod == nullptr) {
    co_return AmqpError(kCommandInvalid, "expected connection.start");
  }
  if (!OffersPlain(startMethod->mechanisms)) {
    co_return Error{kAccessRefused, "SASL could not negotiate a shared mechanism"};
  }

  // From Start-Ok until Open, a broker that drops the connection has refused the login.
  const Error loginRefused = AmqpError(kAccessRefused, "username or password not allowed");
  std::string response;
  response.reserve(uri_.username.size() + uri_.password.size() + 2);
  response += '\0';
  response += uri_.username;
  response += '\0';
  response += uri_.password;
  ConnectionStartOk startOk{ClientProperties(), "PLAIN", std::move(response), "en_US"};
  if (auto error = Append(0, startOk)) co_return error;
  if (auto error = co_await WriteNow()) co_return timedOut(loginRefused);

  auto tune = co_await NextMethod();
  if (!tune) co_return timedOut(tune.error().code == kFrameError ? tune.error() : loginRefused);
  const auto* tuneMethod = std::get_if<ConnectionTune>(&*tune);
  if (tuneMethod == nullptr) co_return loginRefused;

  tuning_.channelMax = tuneMethod->channelMax == 0 ? kDefaultChannelMax : tuneMethod->channelMax;
  tuning_.frameMax = tuneMethod->frameMax;
  tuning_.heartbeat = tuneMethod->heartbeat != 0 && tuneMethod->heartbeat < kHeartbeatSeconds
                          ? tuneMethod->heartbeat
                          : kHeartbeatSeconds;
  if (auto error =
          Append(0, ConnectionTuneOk{tuning_.channelMax, tuning_.frameMax, tuning_.heartbeat})) {
    co_return error;
  }
  if (auto error = Append(0, ConnectionOpen{uri_.vhost})) co_return error;
  frameLimit_ = tuning_.frameMax == 0 ? kUnlimitedFrameLimit : tuning_.frameMax;
  const Error vhostRefused = AmqpError(kAccessRefused, "no access to this vhost");
  if (auto error = co_await WriteNow()) co_return timedOut(vhostRefused);

  auto openOk = co_await NextMethod();
  if (!openOk)
    co_return timedOut(openOk.error().code == kFrameError ? openOk.error() : vhostRefused);
  if (std::holds_alternative<ConnectionClose>(*openOk)) {
    Append(0, ConnectionCloseOk{});
    co_await WriteNow();
    co_return vhostRefused;
  }
  if (!std::holds_alternative<ConnectionOpenOk>(*openOk)) co_return vhostRefused;
  co_return std::nullopt;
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
    if (frame->type == kFrameHeartbeat) continue;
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
      Teardown(closing_ ? std::nullopt : std::optional<Error>(std::move(frame.error())), false);
      co_return;
    }
    if (auto error = Dispatch(*frame)) Teardown(std::move(*error), false);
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
    ++heartbeatsReceived_;
    return std::nullopt;
  }
  if (frame.channel == 0) {
    if (frame.type != kFrameMethod)
      return AmqpError(kUnexpectedFrame, "content frame on channel 0");
    IncomingMethod method;
    const MethodDecode decode = DecodeMethod(frame.payload, method);
    if (decode.fault != DecodeFault::kNone) return DecodeError(decode.fault);
    return DispatchConnectionMethod(std::move(method));
  }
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

void Connection::Teardown(std::optional<Error> error, bool flush) {
  if (closed_) return;
  closed_ = true;
  closeError_ = error;
  heartbeatTimer_.cancel();
  receiveTimer_.cancel();
  handshakeTimer_.cancel();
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
