#pragma once

// A test's body as a coroutine: run on the test's io_context with a deadline, and checks that end
// it when they fail.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>

#include "support/wait_until.hpp"

// Inside a test coroutine: a failed check ends the coroutine (gtest's ASSERT_* cannot co_return).
// An optional message follows the condition: CO_ASSERT_TRUE(reply, "no reply to " << action).
#define CO_ASSERT_TRUE(condition, ...)                                                 \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      ADD_FAILURE() << "expected true: " #condition __VA_OPT__(<< " " << __VA_ARGS__); \
      co_return;                                                                       \
    }                                                                                  \
  } while (false)

namespace telquist::testing {

// How long RunAsync lets what the body left behind wind down once `cleanup` has stopped it: it
// returns as soon as `io` runs out of work.
inline constexpr std::chrono::steady_clock::duration kWindDown = std::chrono::seconds(2);

// Runs `body` on `io` until it finishes, failing the test if it has not within `limit`; then runs
// `cleanup` (what stops the tasks the body started), lets them wind down for up to `windDown`
// and rethrows what the body threw.
inline void RunAsync(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                     std::function<void()> cleanup = {},
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30),
                     std::chrono::steady_clock::duration windDown = kWindDown) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  EXPECT_TRUE(WaitUntil(
      io, [&] { return done; }, limit))
      << "the test did not finish in time";
  if (cleanup) cleanup();
  if (windDown > std::chrono::steady_clock::duration::zero()) {
    io.restart();
    io.run_for(windDown);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace telquist::testing
