#include "http/server.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <utility>

#include "deadline/watchdog.hpp"
#include "http/event_stream.hpp"

namespace telquist::http {
namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

Response plain(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.body = std::string(text) + "\n";
  return response;
}

}  // namespace

std::expected<std::shared_ptr<Server>, std::string> Server::Listen(
    const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint, Handler handler,
    ServerOptions options) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  // A restarted service must not wait for the last one's connections to time out.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(ec.message());
  }
  return std::shared_ptr<Server>(new Server(std::move(acceptor), std::move(handler), options));
}

Server::Server(asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions options)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)), options_(options) {}

asio::ip::tcp::endpoint Server::LocalEndpoint() const {
  asio::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Server::Stop() {
  asio::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> Server::Run() {
  const auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  while (acceptor_.is_open()) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUse);
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      // Out of descriptors, or a connection reset before it was taken: the next may do.
      continue;
    }
    if (connections_ >= options_.maxConnections) {
      turnAway(std::move(socket));
      continue;
    }
    ++connections_;
    // A connection's task ends by itself within its deadlines; one that throws (memory ran out
    // while answering) loses that connection only.
    asio::co_spawn(executor, serve(std::move(socket)),
                   [self](const std::exception_ptr&) { --self->connections_; });
  }
}

void Server::turnAway(asio::ip::tcp::socket socket) const {
  // One write that a fresh socket's send buffer always takes, without waiting: the client learns
  // why, and the thread never waits on it.
  static const std::string busy = Serialize(plain(503, "too many connections"));
  asio::error_code ec;
  socket.non_blocking(true, ec);
  (void)socket.write_some(asio::buffer(busy), ec);
  socket.close(ec);
}

asio::awaitable<void> Server::serve(asio::ip::tcp::socket socket) {
  const auto self = shared_from_this();
  RequestParser parser;
  {
    const deadline::Watchdog watchdog(socket.get_executor(), options_.timeout, [&socket] {
      asio::error_code ignored;
      socket.close(ignored);
    });
    while (parser.State() == RequestParser::Result::kNeedMore) {
      const auto space = parser.Space();
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(space.data(), space.size()), kUse);
      if (ec) {
        // Silent past the deadline, gone, or closed halfway: nobody is left to answer.
        asio::error_code ignored;
        socket.close(ignored);
        co_return;
      }
      parser.Commit(n);
    }
  }
  const Response response = parser.State() == RequestParser::Result::kDone
                                ? handler_(parser.Get())
                                : plain(parser.Refused().status, parser.Refused().reason);
  if (response.stream) {
    co_await stream(socket, Serialize(response), *response.stream);
  } else {
    co_await answer(socket, Serialize(response));
  }
}

asio::awaitable<void> Server::stream(asio::ip::tcp::socket& socket, std::string bytes,
                                     EventStream& events) {
  // Each write has the same deadline as an answer: a client that stops taking its events is
  // dropped. The stream is closed whichever side ends it, so its owner stops sending to it.
  // The wait for the next events has none: a quiet stream stays open.
  while (!bytes.empty()) {
    {
      const deadline::Watchdog watchdog(socket.get_executor(), options_.timeout, [&socket] {
        asio::error_code ignored;
        socket.close(ignored);
      });
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kUse);
      (void)n;
      if (ec) break;
    }
    bytes = co_await events.Take();
  }
  events.Close();
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> Server::answer(asio::ip::tcp::socket& socket, const std::string& bytes) {
  const deadline::Watchdog watchdog(socket.get_executor(), options_.timeout, [&socket] {
    asio::error_code ignored;
    socket.close(ignored);
  });
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kUse);
  (void)n;
  asio::error_code ignored;
  if (!ec) {
    // Closing while the client's unread bytes (a body, a refused head's rest) sit in our receive
    // buffer would reset the connection and could take the answer with it: end our side, then
    // read what is left until the client closes, within the same deadline.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::array<char, 1024> drain{};
    for (;;) {
      auto [readEc, got] = co_await socket.async_read_some(asio::buffer(drain), kUse);
      (void)got;
      if (readEc) break;
    }
  }
  socket.close(ignored);
}

}  // namespace telquist::http
