#pragma once

// Awaiting a task with a deadline, for tests that must not hang when a peer stays silent.

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace telquist::testing {

// The result of `task`, or nothing when `limit` passes first or the task ends in an exception.
template <class T>
asio::awaitable<std::optional<T>> WithDeadline(asio::awaitable<T> task,
                                               std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, result, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (order[0] == 0 && !failure) co_return std::optional<T>(std::move(result));
  co_return std::nullopt;
}

}  // namespace telquist::testing
