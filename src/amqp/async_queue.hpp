#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <utility>

namespace telquist::amqp {

// An unbounded queue filled by the connection's reader and emptied by one consuming coroutine.
// Push never waits (the reader must never block on a slow consumer); Close lets the consumer take
// what is buffered, then reports the end. Everything runs on one io_context thread.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(asio::any_io_executor executor) : handoff_(std::move(executor), 0) {}

  void Push(T item) {
    if (closed_) return;
    // With capacity 0, try_send succeeds only when a receiver is already waiting; a refused
    // try_send leaves `item` as it was.
    if (buffer_.empty() && handoff_.try_send(asio::error_code{}, std::move(item))) return;
    buffer_.push_back(std::move(item));  // NOLINT(bugprone-use-after-move)
  }

  void Close() {
    closed_ = true;
    handoff_.close();
  }

  bool IsClosed() const noexcept { return closed_; }
  std::size_t Buffered() const noexcept { return buffer_.size(); }

  // Never waits: the next buffered item, if there is one.
  std::optional<T> TryReceive() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> item(std::move(buffer_.front()));
    buffer_.pop_front();
    return item;
  }

  // The raw wait for the next item, for waiting on several things at once with a parallel group;
  // only once TryReceive gave nothing. An error means nothing was taken: the queue is closed (and
  // drained), or the wait was cancelled.
  template <class Token>
  auto AsyncReceive(Token&& token) {
    return handoff_.async_receive(std::forward<Token>(token));
  }

  // The next item, or nothing once the queue is closed and drained.
  asio::awaitable<std::optional<T>> Receive() {
    if (!buffer_.empty()) {
      T item = std::move(buffer_.front());
      buffer_.pop_front();
      co_return std::optional<T>(std::move(item));
    }
    if (closed_) co_return std::nullopt;
    auto [ec, item] =
        co_await handoff_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

 private:
  asio::experimental::channel<void(asio::error_code, T)> handoff_;
  std::deque<T> buffer_;
  bool closed_ = false;
};

// A one-time notice any number of coroutines can wait for: set once, then every wait returns at
// once.
class Notice {
 public:
  explicit Notice(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  void Set() {
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const noexcept { return set_; }

  // True once set; false when the wait itself was cancelled first.
  asio::awaitable<bool> Wait() {
    if (!set_) co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return set_;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace telquist::amqp
