#pragma once

// Running a test's io_context until what the test waits for has happened, with a deadline: a test
// waits on the event itself, never on a guessed pause, and never hangs when it does not come.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace telquist::testing {

// Runs `io` one handler at a time until `holds` answers true: true then, false when `limit`
// passes first. `holds` is asked before every handler, so it may also collect what the handlers
// produced.
inline bool WaitUntil(asio::io_context& io, const std::function<bool()>& holds,
                      std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace telquist::testing
