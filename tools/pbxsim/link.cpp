#include "link.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace telquist::pbxsim {

namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> MakeServerContext(
    const TlsFiles& files) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::error_code ec;
  context->use_certificate_chain_file(files.certFile, ec);
  if (ec) return std::unexpected(files.certFile + ": " + ec.message());
  context->use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(files.keyFile + ": " + ec.message());
  return context;
}

Link::Link(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : socket_(std::move(socket)), context_(std::move(tls)) {}

asio::awaitable<asio::error_code> Link::Handshake() {
  if (!context_) co_return asio::error_code{};
  // Made here, where the link no longer moves: the stream holds the socket by reference.
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *context_);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kUse);
  co_return ec;
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> Link::ReadSome(
    asio::mutable_buffer into) {
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(into, kUse);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await socket_.async_read_some(into, kUse);
  co_return std::pair{ec, n};
}

asio::awaitable<asio::error_code> Link::Write(asio::const_buffer bytes) {
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, bytes, kUse);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(socket_, bytes, kUse);
  co_return ec;
}

void Link::ShutdownSend() {
  // Over TLS too the TCP side only: the client takes the end of the stream as the end of the
  // session, whether or not a close_notify came before it.
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Link::Close() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace telquist::pbxsim
