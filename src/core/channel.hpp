#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace telquist::core {

// A typed queue of fixed capacity between the coroutines of the one io_context.
//
// Capacity 0 is a hand-off: Send resumes once a receiver has taken the item. A full queue makes
// its sender wait; nothing is dropped while it is open. Close may be called any number of times;
// afterwards every receive reports "closed" at once and every send fails. Items still buffered
// at the moment of closing are discarded (the one place the queue drops anything: shutdown).
//
// Tasks share a channel through a shared_ptr, so a task left blocked on it when its peers are gone
// still points at a live object until the process ends.
template <class T>
class Channel {
 public:
  using Raw = asio::experimental::channel<void(asio::error_code, T)>;

  Channel(asio::any_io_executor executor, std::size_t capacity)
      : raw_(std::move(executor), capacity) {}

  // False when the channel is closed (or the wait was cancelled): the item was not taken.
  asio::awaitable<bool> Send(T item) {
    auto [ec] = co_await raw_.async_send(asio::error_code{}, std::move(item),
                                         asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Never waits: false when there is no room or no receiver waiting.
  bool TrySend(T item) { return raw_.try_send(asio::error_code{}, std::move(item)); }

  // The next item, or nothing once the channel is closed.
  asio::awaitable<std::optional<T>> Receive() {
    auto [ec, item] =
        co_await raw_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

  // Never waits: the next item if one is ready (buffered, or a sender waiting on a hand-off).
  std::optional<T> TryReceive() {
    std::optional<T> item;
    raw_.try_receive([&item](const asio::error_code& ec, T value) {
      if (!ec) item.emplace(std::move(value));
    });
    return item;
  }

  // The raw operations, for waiting on several things at once with a parallel group:
  //   make_parallel_group(a.AsyncReceive(deferred), b.AsyncReceive(deferred)).async_wait(...)
  // A completion with an error code took nothing (closed, or cancelled because another won).
  template <class Token>
  auto AsyncReceive(Token&& token) {
    return raw_.async_receive(std::forward<Token>(token));
  }
  template <class Token>
  auto AsyncSend(T item, Token&& token) {
    return raw_.async_send(asio::error_code{}, std::move(item), std::forward<Token>(token));
  }

  void Close() { raw_.close(); }
  bool IsOpen() const { return raw_.is_open(); }

 private:
  Raw raw_;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> MakeChannel(asio::any_io_executor executor, std::size_t capacity) {
  return std::make_shared<Channel<T>>(std::move(executor), capacity);
}

// The item of ready and stop signals: carries nothing.
using Empty = std::monostate;
using Signal = Channel<Empty>;
using SignalPtr = ChannelPtr<Empty>;

// True when the completion of a raw receive means "the channel was closed".
inline bool IsClosed(const asio::error_code& ec) {
  return ec == asio::experimental::error::channel_closed;
}

}  // namespace telquist::core
