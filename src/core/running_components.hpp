#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>

namespace telquist::core {

// Counts the started component runs; the core waits for zero at stop.
// Everything runs on the one io_context thread, so a plain counter suffices.
class RunningComponents {
 public:
  explicit RunningComponents(asio::any_io_executor executor)
      : zero_(std::move(executor), asio::steady_timer::time_point::max()) {}

  void Add(std::size_t n = 1) { count_ += n; }

  // Marks one run finished. Each run calls this exactly once.
  void Done() {
    if (count_ > 0 && --count_ == 0) zero_.cancel();
  }

  std::size_t Count() const noexcept { return count_; }

  asio::awaitable<void> WaitZero() {
    while (count_ > 0) {
      co_await zero_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

 private:
  std::size_t count_ = 0;
  asio::steady_timer zero_;
};

}  // namespace telquist::core
