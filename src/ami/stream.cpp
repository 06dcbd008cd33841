/*
 * Carries one connection's bytes over plain TCP or TLS behind the same calls. Open resolves,
 * connects and, if asked, makes the handshake; after it has succeeded, ReadSome and Write choose
 * their path by whether tls_ is set. Both paths end in socket_, so Close stops either. Through
 * kUse, the outcome of an asynchronous step arrives as an error code and not as an exception.
 */
#include "ami/stream.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "deadline/watchdog.hpp"

namespace telquist::ami {

namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Stream::Stream(const asio::any_io_executor& executor)
    : executor_(executor), resolver_(executor), socket_(executor) {}

void Stream::Close() {
  resolver_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<std::optional<std::string>> Stream::Open(
    const std::string& host, const std::string& port, const std::optional<tls::ClientOptions>& tls,
    std::chrono::steady_clock::duration limit) {
  // One watchdog spans all the steps, so they share the limit: if resolving takes 4 of 10 seconds,
  // 6 remain for the rest. On expiry it calls Close, which makes the pending step fail.
  deadline::Watchdog watchdog(executor_, limit, [this] { Close(); });
  auto [resolveError, endpoints] = co_await resolver_.async_resolve(host, port, kUse);
  // Expiry is tested even without an error, since the time can run out just as a step completes.
  if (resolveError || watchdog.Expired()) co_return watchdog.Reason(resolveError);
  auto [connectError, endpoint] = co_await asio::async_connect(socket_, endpoints, kUse);
  if (connectError || watchdog.Expired()) co_return watchdog.Reason(connectError);
  // Actions are small request-response writes: none should wait for the PBX's delayed ack.
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!tls) co_return std::nullopt;
  auto failure = co_await handshake(host, port, *tls);
  // After an expiry the handshake's own text would only tell of the closed socket, so the
  // watchdog's reason takes its place.
  if (failure && watchdog.Expired()) {
    co_return tls::HandshakeFailure(nullptr, host, port, watchdog.Reason({}));
  }
  co_return failure;
}

asio::awaitable<std::optional<std::string>> Stream::handshake(const std::string& host,
                                                              const std::string& port,
                                                              const tls::ClientOptions& options) {
  auto context = tls::MakeClientContext(options);
  if (!context) co_return std::move(context.error());
  context_ = std::move(*context);
  // The TLS stream refers to socket_ without owning it; tls_ is declared after socket_ and
  // context_, so it is destroyed before them.
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *context_);
  tls::ExpectPeer(tls_->native_handle(), options.serverName.empty() ? host : options.serverName);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kUse);
  if (ec) co_return tls::HandshakeFailure(tls_->native_handle(), host, port, ec.message());
  co_return std::nullopt;
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> Stream::ReadSome(
    asio::mutable_buffer into) {
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(into, kUse);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await socket_.async_read_some(into, kUse);
  co_return std::pair{ec, n};
}

// async_write continues until the whole buffer is sent or an error occurs. The bytes are not
// copied, so the caller must keep them alive until then.
asio::awaitable<asio::error_code> Stream::Write(asio::const_buffer bytes) {
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, bytes, kUse);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(socket_, bytes, kUse);
  co_return ec;
}

}  // namespace telquist::ami
