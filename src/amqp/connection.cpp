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
#include "task/spawn.hpp"

namespace telquist::amqp {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Enough for the frames of a quiet link (acks, small deliveries); the buffer doubles for a larger
// frame, up to the negotiated limit, rather than holding a frame_max of memory per connection.
constexpr std::size_t kInitialReadBuffer = 16 * 1024;
// A graceful end sends its last frames and TLS close_notify within this, then drops the socket.
constexpr auto kLingerBound = std::chrono::seconds(1);

}  // namespace

Connection::Connection(PassKey, asio::any_io_executor executor, Uri uri, ConnectOptions options)
    : executor_(executor),
      uri_(std::move(uri)),
      options_(std::move(options)),
      transport_(executor),
      state_(Login{uri_.username, uri_.password, uri_.vhost}, options_.closeTimeout),
      readBuffer_(kInitialReadBuffer),
      writerWake_(executor, 1),
      clock_(executor),
      closedNotice_(executor) {}

Connection::~Connection() = default;

asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Connection::Open(
    const Uri& uri, const ConnectOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  auto self = std::make_shared<Connection>(PassKey{}, executor, uri, options);
  if (auto error = co_await self->Handshake()) {
    self->Teardown(ConnectionEnding{error, error, false});
    co_return std::unexpected(std::move(*error));
  }
  self->Start();
  co_return self;
}

asio::awaitable<std::expected<FrameView, Error>> Connection::NextFrame() {
  for (;;) {
    const std::span<const std::uint8_t> pending(readBuffer_.data() + readStart_,
                                                readEnd_ - readStart_);
    const FrameParse parse = ParseFrame(pending, state_.FrameLimit());
    if (parse.status == FrameStatus::kFrame) {
      readStart_ += parse.consumed;
      co_return parse.frame;
    }
    if (parse.status == FrameStatus::kFault) co_return std::unexpected(FrameFault(parse.fault));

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
    state_.Received(Clock::now());
  }
}

void Connection::Start() {
  started_ = true;
  state_.Received(Clock::now());
  const auto spawn = [self = shared_from_this()](asio::awaitable<void> task) {
    task::Spawn(self->executor_, std::move(task), [self](const std::string& what) {
      self->state_.Drop(LocalError("AMQP connection task failed: " + what));
      self->Settle();
    });
  };
  spawn(ReadLoop());
  spawn(WriteLoop());
  spawn(ClockLoop());
}

asio::awaitable<void> Connection::ReadLoop() {
  while (!closed_) {
    auto frame = co_await NextFrame();
    if (closed_) co_return;
    if (!frame) {
      state_.Lost(std::move(frame.error()), outgoing_);
    } else if (state_.OnFrame(*frame, Clock::now(), outgoing_) == Route::kChannel) {
      ToChannel(*frame);
    }
    Settle();
  }
}

void Connection::ToChannel(const FrameView& frame) {
  const auto it = channels_.find(frame.channel);
  // Frames for a channel we no longer know (closed on our side) are dropped, as the broker
  // may still have had some in flight.
  if (it == channels_.end()) return;
  const std::shared_ptr<Channel> channel = it->second;
  if (auto error = channel->HandleFrame(frame)) state_.Fail(std::move(*error), outgoing_);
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
      state_.SendFailed(LocalError("write to the broker failed: " + ec.message()));
      Settle();
      break;
    }
    state_.Sent(Clock::now());
    if (closed_ && outgoing_.empty()) break;
  }
  if (graceful_) {
    // The reader stopped when the connection ended, so the TLS shutdown is the only read.
    co_await transport_.Shutdown();
    transport_.Close();
    linger_.reset();
  }
}

asio::awaitable<void> Connection::ClockLoop() {
  while (!closed_) {
    const auto next = state_.OnTime(Clock::now(), outgoing_);
    Settle();
    if (closed_) co_return;
    clock_.expires_at(next);
    co_await clock_.async_wait(kAsTuple);
  }
}

void Connection::Settle() {
  if (const auto& ending = state_.Ending()) {
    Teardown(*ending);
  } else {
    Wake();
  }
}

void Connection::TrySend() {
  if (outgoing_.empty() || writerBusy_ || closed_) return;
  const std::size_t sent = transport_.TryWrite(outgoing_);
  if (sent > 0) {
    outgoing_.erase(0, sent);
    state_.Sent(Clock::now());
  }
}

void Connection::Wake() {
  if (outgoing_.empty()) return;
  // The writer is idle, so nothing is queued ahead of these bytes: hand them to the socket now
  // instead of after a hop through the writer (a confirm round trip is most of a publish).
  TrySend();
  if (outgoing_.empty()) return;
  writerWake_.try_send(asio::error_code{}, true);
}

void Connection::ReleaseChannel(std::uint16_t id) {
  channels_.erase(id);
}

void Connection::Teardown(const ConnectionEnding& ending) {
  if (closed_) return;
  // What the socket takes at once still goes (a close to a broker that blocks the connection).
  if (!ending.graceful) TrySend();
  closed_ = true;
  closeError_ = ending.error;
  closeResult_ = ending.closeResult;
  clock_.cancel();
  if (ending.graceful && started_) {
    // The writer sends what is queued (a close or close-ok) and ends TLS, within a bound.
    graceful_ = true;
    linger_.emplace(executor_, kLingerBound, [this] { transport_.Close(); });
  } else {
    transport_.Close();
  }
  writerWake_.close();

  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) {
    // A clean close of the connection closes its channels cleanly too.
    channel->Finish(ending.error);
  }
  closedNotice_.Set();
}

asio::awaitable<std::expected<std::shared_ptr<Channel>, Error>> Connection::OpenChannel() {
  if (closed_ || state_.IsClosing())
    co_return std::unexpected(AmqpError(kChannelError, "connection is closed"));
  const std::uint16_t channelMax = state_.Tuned().channelMax;
  std::uint16_t id = 0;
  for (std::uint32_t tried = 0; tried < channelMax; ++tried) {
    lastChannelId_ = static_cast<std::uint16_t>(lastChannelId_ % channelMax + 1);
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
  if (auto error = state_.BeginClose(Clock::now(), outgoing_)) co_return error;
  Settle();
  // The clock takes up the close-ok deadline.
  clock_.cancel();
  co_await closedNotice_.Wait();
  co_return closeResult_;
}

asio::awaitable<CloseNotice> Connection::WaitClosed() {
  co_await closedNotice_.Wait();
  co_return CloseNotice{closeError_};
}

}  // namespace telquist::amqp
