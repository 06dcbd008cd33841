#pragma once
// The bytes of one client connection: TCP, or TLS over TCP with the simulator's certificate.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace telquist::pbxsim {

// The server side of TLS: its certificate chain and key, PEM files.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// A server context for `files`; a failure names the file and why.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> MakeServerContext(
    const TlsFiles& files);

class Link {
 public:
  // TLS when `tls` is given (shared by every connection of the server). Moved only before the
  // handshake.
  Link(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);

  asio::any_io_executor Executor() { return socket_.get_executor(); }
  // The TLS handshake (nothing for TCP); an error ends the connection.
  asio::awaitable<asio::error_code> Handshake();
  asio::awaitable<std::pair<asio::error_code, std::size_t>> ReadSome(asio::mutable_buffer into);
  asio::awaitable<asio::error_code> Write(asio::const_buffer bytes);
  // Ends the sending side only: the client reads to the end, then closes.
  void ShutdownSend();
  void Close();

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
};

}  // namespace telquist::pbxsim
