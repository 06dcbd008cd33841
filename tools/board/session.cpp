#include "session.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "amqp/channel.hpp"
#include "messages.hpp"

namespace telquist::board {

namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr std::string_view kConsumerTag = "telquist-board";

}  // namespace

Session::Session(asio::any_io_executor executor, SessionSettings settings, SessionEvents events)
    : settings_(std::move(settings)), events_(std::move(events)), retry_(std::move(executor)) {
  // A board that waits half a minute for a dead broker shows nothing useful meanwhile.
  connectOptions_.connectTimeout = std::chrono::seconds(5);
  connectOptions_.handshakeTimeout = std::chrono::seconds(5);
}

asio::awaitable<void> Session::Run() {
  while (!stopping_) {
    const std::string reason = co_await RunOnce();
    connection_.reset();
    if (stopping_) break;
    events_.disconnected(reason);
    retry_.expires_after(kRetryInterval);
    co_await retry_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Session::Stop() {
  stopping_ = true;
  retry_.cancel();
  if (auto connection = connection_; connection && !connection->IsClosed()) {
    co_await connection->Close();
  }
}

asio::awaitable<std::string> Session::RunOnce() {
  // Every node once, from the one after the node used last; the last node's error if none answers.
  std::string failed;
  std::size_t node = nextNode_;
  for (std::size_t i = 0; i < settings_.nodes.size() && !connection_; ++i) {
    node = (nextNode_ + i) % settings_.nodes.size();
    auto opened = co_await amqp::Connection::Open(settings_.nodes[node], connectOptions_);
    if (opened) {
      connection_ = *opened;
    } else {
      failed = opened.error().text;
    }
  }
  if (!connection_) co_return failed;
  nextNode_ = (node + 1) % settings_.nodes.size();
  const amqp::Uri& connectedTo = settings_.nodes[node];
  const auto fail = [this](const amqp::Error& error) -> asio::awaitable<std::string> {
    if (!connection_->IsClosed()) co_await connection_->Close();
    co_return error.text;
  };
  // Named, not a temporary: g++ 12 mishandles temporaries passed to an awaited coroutine.
  const amqp::Error stopped = amqp::LocalError("stopped");
  if (stopping_) co_return co_await fail(stopped);

  auto channel = co_await connection_->OpenChannel();
  if (!channel) co_return co_await fail(channel.error());
  amqp::QueueDeclareOptions declare;
  declare.exclusive = true;
  declare.autoDelete = true;
  auto queue = co_await (*channel)->QueueDeclare("", declare);
  if (!queue) co_return co_await fail(queue.error());
  const std::string name = queue->queue;
  if (auto error = co_await (*channel)->QueueBind(name, settings_.exchange, settings_.bindingKey)) {
    co_return co_await fail(*error);
  }
  // No acknowledgements: the queue is the board's alone and dies with the connection.
  amqp::ConsumeOptions consume;
  consume.noAck = true;
  consume.onUndecodable = [this](const amqp::UndecodableDelivery& message) {
    if (events_.undecodable) events_.undecodable(message);
  };
  auto stream = co_await (*channel)->Consume(name, kConsumerTag, consume);
  if (!stream) co_return co_await fail(stream.error());

  // Bound first, then asked: the snapshot cannot pass the board by.
  amqp::BasicProperties request;
  request.headers = amqp::FieldTable{{"opcode", std::string(kOpRequestFullInfo)}};
  const std::string body;
  if (auto sent = co_await (*channel)->Publish("", settings_.queue, request, body); !sent) {
    co_return co_await fail(sent.error());
  }
  events_.connected(connectedTo);

  while (auto delivery = co_await (*stream)->Receive()) {
    events_.delivery(*delivery, (*stream)->Buffered() > 0);
  }
  if (connection_->IsClosed()) {
    const amqp::CloseNotice notice = co_await connection_->WaitClosed();
    co_return notice.error ? notice.error->text : std::string("connection closed");
  }
  std::string reason = "the broker cancelled the board's consumer";
  if ((*channel)->IsClosed()) {
    const amqp::CloseNotice notice = co_await (*channel)->WaitClosed();
    if (notice.error) reason = notice.error->text;
  }
  co_await connection_->Close();
  co_return reason;
}

}  // namespace telquist::board
