#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amqp/async_queue.hpp"
#include "amqp/channel_state.hpp"
#include "amqp/error.hpp"
#include "amqp/frame.hpp"
#include "amqp/methods.hpp"
#include "amqp/transport.hpp"
#include "amqp/uri.hpp"
#include "amqp/wire.hpp"

namespace telquist::amqp {

class Channel;

struct ConnectOptions {
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
  // For the TLS and AMQP handshakes together, counted from the TCP connect.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(30);
  // PEM file of trusted certificate authorities for amqps; empty: the platform's default store.
  std::string caFile;
};

// What the connection ended with: no error after a clean Close, else the reason.
struct CloseNotice {
  std::optional<Error> error;
};

// The values agreed in Tune / Tune-Ok.
struct Tuning {
  std::uint16_t channelMax = 0;
  std::uint32_t frameMax = 0;
  std::uint16_t heartbeat = 0;  // seconds
};

// Defaults are named objects, never temporaries (g++ 12 temporaries: see README).
inline const ConnectOptions kDefaultConnectOptions{};

inline constexpr std::string_view kClientProduct = "telquist-amqp";
inline constexpr std::string_view kClientVersion = "1.0.0";

// One AMQP 0-9-1 connection on the calling coroutine's executor (one thread). Inside run a reader
// (frames in, dispatched to channels), a writer (the only coroutine writing to the socket: every
// sender appends frames to one outgoing buffer and wakes it), and the heartbeat sender and
// receive deadline. Those tasks hold the connection alive until it ends: dropping the last handle
// does not close it, Close does.
class Connection : public std::enable_shared_from_this<Connection> {
  struct PassKey {};

 public:
  // Connects, negotiates and opens the URI's virtual host.
  static asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Open(
      const Uri& uri, const ConnectOptions& options = kDefaultConnectOptions);

  asio::awaitable<std::expected<std::shared_ptr<Channel>, Error>> OpenChannel();

  // connection.close 200 "kthxbai", then waits for close-ok. An error when already closed.
  asio::awaitable<std::optional<Error>> Close();

  // Returns once the connection has ended (at once if it already has).
  asio::awaitable<CloseNotice> WaitClosed();

  bool IsClosed() const noexcept { return closed_; }
  // The broker has sent connection.blocked and not yet connection.unblocked.
  bool IsBlocked() const noexcept { return blocked_; }
  const Tuning& Tuned() const noexcept { return tuning_; }
  std::uint64_t HeartbeatsSent() const noexcept { return heartbeatsSent_; }
  std::uint64_t HeartbeatsReceived() const noexcept { return heartbeatsReceived_; }

  Connection(PassKey, asio::any_io_executor executor, Uri uri, ConnectOptions options);
  ~Connection();

  // The frame sink of the connection's channels: frames appended to Outgoing() are sent in order
  // once Flush() wakes the writer; a channel that ended hands its id back.
  const asio::any_io_executor& Executor() const noexcept { return executor_; }
  std::string& Outgoing() noexcept { return outgoing_; }
  void Flush() { Wake(); }
  void ReleaseChannel(std::uint16_t id);

 private:
  using Clock = std::chrono::steady_clock;

  // Handshake steps.
  asio::awaitable<std::optional<Error>> Handshake();
  asio::awaitable<std::expected<FrameView, Error>> NextFrame();
  asio::awaitable<std::expected<IncomingMethod, Error>> NextMethod();
  asio::awaitable<std::optional<Error>> WriteNow();

  // Running.
  void Start();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> HeartbeatLoop();
  asio::awaitable<void> ReceiveDeadlineLoop();
  std::optional<Error> Dispatch(const FrameView& frame);
  std::optional<Error> DispatchConnectionMethod(IncomingMethod method);

  template <class M>
  std::optional<Error> Append(std::uint16_t channel, const M& method) {
    return AppendMethod(outgoing_, channel, method);
  }
  void Wake();

  // Tells the broker about a protocol fault the client detected, then ends the connection.
  void FailProtocol(Error error);
  // Ends the connection once: channels and waiters learn `error` (none: clean close). With
  // `flush`, the writer sends what is queued (a close-ok) before the socket closes.
  void Teardown(std::optional<Error> error, bool flush);

  asio::any_io_executor executor_;
  Uri uri_;
  ConnectOptions options_;
  Transport transport_;
  Tuning tuning_;

  std::vector<std::uint8_t> readBuffer_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;
  std::uint32_t frameLimit_ = 0;

  std::string outgoing_;
  std::string writing_;
  // Capacity 1: a pending wake-up is enough however many frames were queued behind it.
  asio::experimental::channel<void(asio::error_code, bool)> writerWake_;

  asio::steady_timer heartbeatTimer_;
  asio::steady_timer receiveTimer_;
  Clock::time_point lastSent_;
  Clock::time_point lastReceived_;
  std::uint64_t heartbeatsSent_ = 0;
  std::uint64_t heartbeatsReceived_ = 0;

  std::map<std::uint16_t, std::shared_ptr<Channel>> channels_;
  std::uint16_t lastChannelId_ = 0;

  bool started_ = false;
  bool writerBusy_ = false;
  bool blocked_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool closeAfterFlush_ = false;
  std::optional<Error> closeError_;
  Notice closedNotice_;
};

}  // namespace telquist::amqp
