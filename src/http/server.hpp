#pragma once
// The HTTP server of the metrics endpoint and of the board's web page: Asio glue around the
// request parser. One request per connection, answered by a handler that runs on the server's
// thread and must not wait.
//
// Whatever a client does, it costs the thread no more than a read or a write that is ready: a
// client gets `timeout` to send its request head and then `timeout` to take the answer, or it is
// dropped; a head over kMaxHead is refused; beyond `maxConnections` at once a new client is told
// 503 and closed at once. An answer with an event stream keeps its connection (and its place
// among `maxConnections`) until the stream or the client ends it; each of its writes has
// `timeout`.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/request_parser.hpp"
#include "http/response.hpp"

namespace telquist::http {

class EventStream;

struct ServerOptions {
  std::size_t maxConnections = 16;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

// Answers one request; runs on the server's thread.
using Handler = std::function<Response(const Request& request)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds and listens on `endpoint` (port 0: one the kernel picks); the error's text when that
  // fails ("address already in use").
  static std::expected<std::shared_ptr<Server>, std::string> Listen(
      const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint,
      Handler handler, ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until Stop. Each connection is served on a task of its own.
  asio::awaitable<void> Run();
  // Closes the listening socket; connections being served end within their deadline.
  void Stop();

  asio::ip::tcp::endpoint LocalEndpoint() const;
  // Connections being served now.
  std::size_t Connections() const noexcept { return connections_; }

 private:
  Server(asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions options);

  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> answer(asio::ip::tcp::socket& socket, const std::string& bytes);
  asio::awaitable<void> stream(asio::ip::tcp::socket& socket, std::string bytes,
                               EventStream& events);
  void turnAway(asio::ip::tcp::socket socket) const;

  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  ServerOptions options_;
  std::size_t connections_ = 0;
};

}  // namespace telquist::http
