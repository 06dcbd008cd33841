#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace telquist::testing {

// What a test observes (hook calls, actions a scripted PBX received...), taken in order with a
// deadline: a test waits on the event itself, never on a guessed pause.
template <class T>
class Inbox {
 public:
  explicit Inbox(const asio::any_io_executor& executor, std::size_t capacity = 1 << 16)
      : channel_(executor, capacity) {}

  void Put(T item) { (void)channel_.try_send(asio::error_code{}, std::move(item)); }

  // The next item, or nothing when none came within `limit`.
  asio::awaitable<std::optional<T>> Next(std::chrono::steady_clock::duration limit) {
    T item{};
    if (channel_.try_receive([&](asio::error_code, T value) { item = std::move(value); })) {
      co_return std::optional<T>(std::move(item));
    }
    asio::steady_timer timer(channel_.get_executor(), limit);
    auto [order, receiveError, received, timerError] =
        co_await asio::experimental::make_parallel_group(
            channel_.async_receive(asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerError;
    if (!receiveError) co_return std::optional<T>(std::move(received));
    co_return std::nullopt;
  }

  // Nothing more within `limit`: true when the inbox stayed empty that long.
  asio::awaitable<bool> StaysEmpty(std::chrono::steady_clock::duration limit) {
    const std::optional<T> item = co_await Next(limit);
    co_return !item.has_value();
  }

 private:
  asio::experimental::channel<void(asio::error_code, T)> channel_;
};

}  // namespace telquist::testing
