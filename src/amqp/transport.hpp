#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "amqp/error.hpp"

namespace telquist::amqp {

struct TransportOptions {
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
  bool tls = false;
  // PEM file of the certificate authorities to trust; empty: the platform's default store.
  std::string caFile;
  // PEM files of a client certificate (with its chain) and its key, shown when the server asks;
  // empty: none.
  std::string certFile;
  std::string keyFile;
  // The name the server's certificate must carry, and sent as server name; empty: the host.
  std::string serverName;
};

// The one place that touches the socket: TCP, or TLS over TCP. Reads and writes report errors as
// values; Close may be called at any time and ends pending operations.
// "TLS handshake failed with HOST:PORT: REASON", and for OpenSSL's "wrong version number" (a
// peer that answered in plain text) "; the port may not speak TLS: ..." after it.
std::string HandshakeFailure(std::string_view host, int port, std::string_view reason);

class Transport {
 public:
  explicit Transport(asio::any_io_executor executor);

  // Resolves and connects within the connect timeout. Coroutines here take references: their
  // callers await them directly and own the arguments.
  asio::awaitable<std::optional<Error>> Connect(const std::string& host, int port,
                                                const TransportOptions& options);
  // The TLS handshake with `host` (or the options' server name) as server name and the expected
  // certificate name; a failure names `host` and `port` (see HandshakeFailure).
  asio::awaitable<std::optional<Error>> Handshake(const std::string& host, int port,
                                                  const TransportOptions& options);

  asio::awaitable<std::pair<asio::error_code, std::size_t>> ReadSome(std::span<std::uint8_t> into);
  asio::awaitable<asio::error_code> Write(std::span<const char> bytes);
  // What a plain TCP socket takes at once, without waiting; 0 for TLS, a full socket buffer or an
  // error (the next asynchronous operation reports it).
  std::size_t TryWrite(std::span<const char> bytes);

  // Ends TLS with close_notify and waits for the broker's; nothing for plain TCP. No read may be
  // pending: the shutdown reads. Close ends it early.
  asio::awaitable<void> Shutdown();
  void Close();
  bool IsOpen() const;

 private:
  asio::any_io_executor executor_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
};

}  // namespace telquist::amqp
