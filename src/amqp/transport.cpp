#include "amqp/transport.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>

#include "deadline/watchdog.hpp"

namespace telquist::amqp {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string Endpoint(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Asio watches a socket for writability from its connect on, so every later send wakes the
// reactor once more when the peer has read it: once per publish, for nothing. Registered anew, the
// socket is watched for reading only, until a write has to wait for room.
asio::error_code WatchReadsOnly(asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const asio::ip::tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return ec;
  const asio::ip::tcp::socket::native_handle_type fd = socket.release(ec);
  if (ec) return ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

Transport::Transport(asio::any_io_executor executor)
    : executor_(executor), resolver_(executor), socket_(executor) {}

asio::awaitable<std::optional<Error>> Transport::Connect(const std::string& host, int port,
                                                         const TransportOptions& options) {
  const std::string where = Endpoint(host, port);
  if (port < 1 || port > 65535)
    co_return LocalError("cannot connect to " + where + ": invalid port");

  // The watchdog closes whatever is in progress (resolve or connect) when the deadline passes. It
  // is disarmed as soon as the steps end, so a connect that just succeeded is never closed.
  const std::string service = std::to_string(port);
  std::optional<deadline::Watchdog> watchdog(std::in_place, executor_, options.connectTimeout,
                                             [this] {
                                               resolver_.cancel();
                                               asio::error_code ignored;
                                               socket_.close(ignored);
                                             });

  auto [resolveError, endpoints] = co_await resolver_.async_resolve(host, service, kAsTuple);
  asio::error_code connectError = resolveError;
  if (!resolveError && !watchdog->Expired()) {
    auto [ec, endpoint] = co_await asio::async_connect(socket_, endpoints, kAsTuple);
    connectError = ec;
  }
  const bool timedOut = watchdog->Expired();
  watchdog.reset();
  if (timedOut) co_return LocalError("cannot connect to " + where + ": timed out");
  if (connectError)
    co_return LocalError("cannot connect to " + where + ": " + connectError.message());
  if (const asio::error_code ec = WatchReadsOnly(socket_))
    co_return LocalError("cannot connect to " + where + ": " + ec.message());
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);  // for TryWrite; the asynchronous operations do not mind
  co_return std::nullopt;
}

std::string HandshakeFailure(std::string_view host, int port, std::string_view reason) {
  std::string text = "TLS handshake failed with ";
  text +=
      host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  text += ":" + std::to_string(port) + ": " + std::string(reason);
  // What OpenSSL says of a peer that answered in plain text, such as an AMQP port's header.
  if (reason.find("wrong version number") != std::string_view::npos) {
    text += "; the port may not speak TLS: amqps:// wants the broker's TLS port, often 5671";
  }
  return text;
}

asio::awaitable<std::optional<Error>> Transport::Handshake(const std::string& host, int port,
                                                           const TransportOptions& options) {
  context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::error_code ec;
  if (options.caFile.empty()) {
    context_->set_default_verify_paths(ec);
  } else {
    context_->load_verify_file(options.caFile, ec);
  }
  if (ec) co_return LocalError("TLS setup failed: " + ec.message());
  if (!options.certFile.empty()) {
    context_->use_certificate_chain_file(options.certFile, ec);
    if (ec) {
      co_return LocalError("TLS setup failed: cannot load the client certificate " +
                           options.certFile + ": " + ec.message());
    }
    context_->use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
      co_return LocalError("TLS setup failed: cannot load the client key " + options.keyFile +
                           ": " + ec.message());
    }
  }
  context_->set_verify_mode(asio::ssl::verify_peer);

  const std::string& name = options.serverName.empty() ? host : options.serverName;
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *context_);
  tls_->set_verify_callback(asio::ssl::host_name_verification(name));
  // Server name indication carries names only, never an address literal.
  asio::error_code notAddress;
  asio::ip::make_address(name, notAddress);
  if (notAddress) SSL_set_tlsext_host_name(tls_->native_handle(), name.c_str());

  auto [handshakeError] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  if (handshakeError) {
    std::string reason = handshakeError.message();
    if (name != host) reason += " (expected server name " + name + ")";
    co_return LocalError(HandshakeFailure(host, port, reason));
  }
  co_return std::nullopt;
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> Transport::ReadSome(
    std::span<std::uint8_t> into) {
  const auto buffer = asio::buffer(into.data(), into.size());
  // No co_await inside a conditional expression (g++ 12 temporaries: see CONTRIBUTING.md).
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(buffer, kAsTuple);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer, kAsTuple);
  co_return std::pair{ec, n};
}

asio::awaitable<asio::error_code> Transport::Write(std::span<const char> bytes) {
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, buffer, kAsTuple);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(socket_, buffer, kAsTuple);
  co_return ec;
}

std::size_t Transport::TryWrite(std::span<const char> bytes) {
  if (tls_) return 0;
  asio::error_code ec;
  const std::size_t written = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  return ec ? 0 : written;
}

asio::awaitable<void> Transport::Shutdown() {
  if (!tls_ || !socket_.is_open()) co_return;
  // The broker may answer with its own close_notify or just close the socket; either ends it.
  (void)co_await tls_->async_shutdown(kAsTuple);
}

void Transport::Close() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool Transport::IsOpen() const {
  return socket_.is_open();
}

}  // namespace telquist::amqp
