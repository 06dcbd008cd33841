/*
 * Serves the board over HTTP: the page, its state once as JSON, and a stream of state events.
 * Update renders the state into `state_`; route answers from that stored text and adds each new
 * stream to `pages_`, which Update writes to and Stop closes. Run, Stop and Endpoint use the
 * server that Listen sets, and the private constructor makes Listen the way to get a board.
 */
#include "web.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "http/event_stream.hpp"
#include "http/server.hpp"
#include "web_state.hpp"

namespace telquist::board {
namespace {

// How long a page may hear nothing before it hears a comment.
constexpr auto kKeepAlive = std::chrono::seconds(10);

http::Response Text(int status, std::string_view text) {
  http::Response response;
  response.status = status;
  response.body = std::string(text);
  return response;
}

}  // namespace

std::string WebAddress(const asio::ip::tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  // An IPv6 address has colons of its own, so brackets keep the port apart from it.
  return endpoint.address().is_v6()
             ? "http://[" + host + "]:" + std::to_string(endpoint.port()) + "/"
             : "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

WebBoard::WebBoard(asio::any_io_executor executor) : executor_(std::move(executor)) {}

std::expected<std::unique_ptr<WebBoard>, std::string> WebBoard::Listen(
    const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint) {
  std::unique_ptr<WebBoard> board(new WebBoard(executor));
  // The handler holds a plain pointer to the board. Moving the unique_ptr does not move the board
  // itself, but the board must outlive the requests handed to it.
  auto server = http::Server::Listen(
      executor, endpoint,
      [web = board.get()](const http::Request& request) { return web->route(request); },
      http::ServerOptions{.maxConnections = kMaxPages});
  if (!server) return std::unexpected(server.error());
  board->server_ = std::move(*server);
  return board;
}

asio::awaitable<void> WebBoard::Run() {
  return server_->Run();
}

void WebBoard::Stop() {
  server_->Stop();
  for (const auto& page : pages_)
    page->Close();
  pages_.clear();
}

asio::ip::tcp::endpoint WebBoard::Endpoint() const {
  return server_->LocalEndpoint();
}

http::Response WebBoard::route(const http::Request& request) {
  // The path is judged before the method: a POST to an unknown path gets 404, a POST to /state
  // gets 405.
  const bool known = request.path == "/" || request.path == "/events" || request.path == "/state";
  if (!known) return Text(404, "not found\n");
  if (request.method != "GET") return Text(405, "method not allowed\n");
  if (request.path == "/") {
    http::Response response = Text(200, kPage);
    response.contentType = "text/html; charset=utf-8";
    return response;
  }
  if (request.path == "/state") {
    http::Response response = Text(200, WithNow(state_, now_));
    response.contentType = "application/json";
    return response;
  }
  auto page = std::make_shared<http::EventStream>(executor_, kMaxPending);
  // Sent at once, so a page opened while nothing changes still has a state to show. Before the
  // first Update that is {"now":0}.
  page->Send("state", WithNow(state_, now_));
  pages_.push_back(page);
  http::Response response;
  response.contentType = "text/event-stream";
  // A lost board is tried again after a second, as the board tries its broker.
  response.body = "retry: 1000\n\n";
  response.stream = std::move(page);
  return response;
}

void WebBoard::Update(const StatusTable& table, const Footer& footer, std::string_view title,
                      Time now) {
  // Closed streams leave the list here, before anything is sent.
  std::erase_if(pages_, [](const auto& page) { return page->Closed(); });
  now_ = now;
  std::string state = WebState(table, footer, title, now);
  if (state != state_) {
    state_ = std::move(state);
    sent_ = now;
    const std::string event = WithNow(state_, now);
    for (const auto& page : pages_)
      page->Send("state", event);
  } else if (now - sent_ >= kKeepAlive) {
    // A state sent to the pages restarts the wait as well. The wait is checked only when Update is
    // called, so the callers' pace sets how promptly the comment goes out.
    sent_ = now;
    for (const auto& page : pages_)
      page->Comment("still here");
  }
}

}  // namespace telquist::board
