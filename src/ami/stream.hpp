#pragma once
// The bytes of one connection with the PBX: TCP, or TLS over TCP.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tls/client.hpp"

namespace telquist::ami {

class Stream {
 public:
  explicit Stream(const asio::any_io_executor& executor);

  // Resolves, connects and, with `tls`, makes the TLS handshake, all within `limit`. The failure
  // is the system's description ("Connection refused", "Host not found ..."), or for TLS
  // "TLS handshake failed with HOST:PORT: REASON".
  asio::awaitable<std::optional<std::string>> Open(const std::string& host, const std::string& port,
                                                   const std::optional<tls::ClientOptions>& tls,
                                                   std::chrono::steady_clock::duration limit);
  asio::awaitable<std::pair<asio::error_code, std::size_t>> ReadSome(asio::mutable_buffer into);
  asio::awaitable<asio::error_code> Write(asio::const_buffer bytes);
  // Ends every operation under way, at once (no TLS close_notify: the PBX needs none).
  void Close();

 private:
  asio::awaitable<std::optional<std::string>> handshake(const std::string& host,
                                                        const std::string& port,
                                                        const tls::ClientOptions& options);

  asio::any_io_executor executor_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
};

}  // namespace telquist::ami
