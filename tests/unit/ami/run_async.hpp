#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>

// Inside a test coroutine: a failed check ends the coroutine (gtest's ASSERT_* cannot co_return).
#define CO_ASSERT_TRUE(condition)                    \
  do {                                               \
    if (!(condition)) {                              \
      ADD_FAILURE() << "expected true: " #condition; \
      co_return;                                     \
    }                                                \
  } while (false)

namespace telquist::ami::testing {

// Runs `body` on `io` until it finishes, failing the test if it has not within `limit`; then lets
// whatever `cleanup` stops wind down.
inline void RunAsync(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                     std::function<void()> cleanup = {},
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(done) << "the test did not finish in time";
  if (cleanup) cleanup();
  io.restart();
  io.run_for(std::chrono::seconds(2));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace telquist::ami::testing
