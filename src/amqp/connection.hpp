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
#include "amqp/connection_state.hpp"
#include "amqp/error.hpp"
#include "amqp/frame.hpp"
#include "amqp/methods.hpp"
#include "amqp/transport.hpp"
#include "amqp/uri.hpp"
#include "amqp/wire.hpp"
#include "deadline/watchdog.hpp"

namespace telquist::amqp {

class Channel;

struct ConnectOptions {
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
  // For the TLS and AMQP handshakes together, counted from the TCP connect.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(30);
  // PEM file of trusted certificate authorities for amqps; empty: the platform's default store.
  std::string caFile;
  // For amqps: a client certificate (PEM, with its chain) and its key; the name the broker's
  // certificate must carry in place of the URI's host. Empty: none, and the host.
  std::string certFile;
  std::string keyFile;
  std::string serverName;
  // An address the URI's host resolved to, connected to in place of resolving the host again; the
  // host still names the server for TLS. Empty: the host itself.
  std::string address;
  // How long Close waits for connection.close-ok before it drops the socket (a broker that blocks
  // the connection reads nothing, so Close does not wait at all then).
  std::chrono::steady_clock::duration closeTimeout = ConnectionState::kDefaultCloseTimeout;
};

// What the connection ended with: no error after a clean Close, else the reason.
struct CloseNotice {
  std::optional<Error> error;
};

// Defaults are named objects, never temporaries (g++ 12 temporaries: see CONTRIBUTING.md).
inline const ConnectOptions kDefaultConnectOptions{};

// One AMQP 0-9-1 connection on the calling coroutine's executor (one thread): reader, writer and
// timer glue over ConnectionState, which holds the protocol. Inside run a reader (frames in, to
// the state or a channel), a writer (the only coroutine writing to the socket: every sender
// appends frames to one outgoing buffer and wakes it) and a clock (heartbeats, the broker's
// deadline, the close-ok bound). Those tasks hold the connection alive until it ends: dropping the
// last handle does not close it, Close does.
class Connection : public std::enable_shared_from_this<Connection> {
  struct PassKey {};

 public:
  // Connects, negotiates and opens the URI's virtual host.
  static asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Open(
      const Uri& uri, const ConnectOptions& options = kDefaultConnectOptions);

  asio::awaitable<std::expected<std::shared_ptr<Channel>, Error>> OpenChannel();

  // connection.close 200 "kthxbai", then waits for close-ok, within the close timeout and not at
  // all while the broker blocks the connection; the socket is closed either way, and the
  // connection ends cleanly. An error when already closed, or when close-ok did not come.
  asio::awaitable<std::optional<Error>> Close();

  // Returns once the connection has ended (at once if it already has).
  asio::awaitable<CloseNotice> WaitClosed();

  bool IsClosed() const noexcept { return closed_; }
  // The broker has sent connection.blocked and not yet connection.unblocked.
  bool IsBlocked() const noexcept { return state_.IsBlocked(); }
  const Tuning& Tuned() const noexcept { return state_.Tuned(); }
  std::uint64_t HeartbeatsSent() const noexcept { return state_.HeartbeatsSent(); }
  std::uint64_t HeartbeatsReceived() const noexcept { return state_.HeartbeatsReceived(); }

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

  asio::awaitable<std::optional<Error>> Handshake();
  // Sends what is queued; during the handshake only.
  asio::awaitable<void> WriteNow();
  asio::awaitable<std::expected<FrameView, Error>> NextFrame();

  void Start();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> ClockLoop();
  // Hands a channel's frame to its channel.
  void ToChannel(const FrameView& frame);

  // Acts on the state after a step: tears down once it has ended, else sends what it queued.
  void Settle();
  // Ends the connection once: channels and waiters learn the ending.
  void Teardown(const ConnectionEnding& ending);
  void Wake();
  // Hands queued bytes to the socket now when nothing else is being written.
  void TrySend();

  asio::any_io_executor executor_;
  Uri uri_;
  ConnectOptions options_;
  Transport transport_;
  ConnectionState state_;

  std::vector<std::uint8_t> readBuffer_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;

  std::string outgoing_;
  std::string writing_;
  // Capacity 1: a pending wake-up is enough however many frames were queued behind it.
  asio::experimental::channel<void(asio::error_code, bool)> writerWake_;
  asio::steady_timer clock_;
  // Bounds the last flush and TLS close_notify of a graceful end.
  std::optional<deadline::Watchdog> linger_;

  std::map<std::uint16_t, std::shared_ptr<Channel>> channels_;
  std::uint16_t lastChannelId_ = 0;

  bool started_ = false;
  bool writerBusy_ = false;
  bool closed_ = false;
  bool graceful_ = false;
  std::optional<Error> closeError_;
  std::optional<Error> closeResult_;
  Notice closedNotice_;
};

}  // namespace telquist::amqp
