#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "render.hpp"
#include "status_table.hpp"

namespace telquist::http {
class EventStream;
class Server;
}  // namespace telquist::http

namespace telquist::board {

// The page, built into the binary from page.html.
extern const std::string_view kPage;

// "http://127.0.0.1:8080/", "http://[::1]:8080/".
std::string WebAddress(const asio::ip::tcp::endpoint& endpoint);

// The board as a web page: GET / is the page (page.html, built in), GET /events the board's state
// as Server-Sent Events (the whole state at once, then again at each change), GET /state the
// state once. Hostile clients meet the limits of the metrics endpoint's server: connections at
// once, the size of a request head, a deadline on reading it and on each write; a page that
// falls more than kMaxPending bytes behind is dropped, and its browser connects again.
class WebBoard {
 public:
  static constexpr std::size_t kMaxPages = 16;
  static constexpr std::size_t kMaxPending = 4 * 1024 * 1024;

  static std::expected<std::unique_ptr<WebBoard>, std::string> Listen(
      const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint);

  WebBoard(const WebBoard&) = delete;
  WebBoard& operator=(const WebBoard&) = delete;

  // Serves until Stop.
  asio::awaitable<void> Run();
  void Stop();
  asio::ip::tcp::endpoint Endpoint() const;

  // The board's state now: sent to every open page when it differs from the last; a page that has
  // heard nothing for a while hears a comment, so that a page gone is found out.
  void Update(const StatusTable& table, const Footer& footer, std::string_view title, Time now);

 private:
  explicit WebBoard(asio::any_io_executor executor);
  http::Response route(const http::Request& request);

  asio::any_io_executor executor_;
  std::shared_ptr<http::Server> server_;
  std::vector<std::shared_ptr<http::EventStream>> pages_;
  std::string state_ = "{}";  // without "now"
  Time now_{};
  Time sent_{};
};

}  // namespace telquist::board
