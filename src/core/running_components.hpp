#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace telquist::core {

// Counts the started component runs; the core waits for zero at stop.
// Everything runs on the one io_context thread, so a plain counter suffices.
class RunningComponents {
 public:
  explicit RunningComponents(asio::any_io_executor executor)
      : zero_(std::move(executor), asio::steady_timer::time_point::max()) {}

  void Add(std::size_t n = 1) { count_ += n; }

  // A counter of its own for one run, counted as one run in `parent` until its Done. The core
  // hands each component run one of these, so that it can close the account of a run that ended
  // by an exception: Done on it a second time changes nothing.
  static std::shared_ptr<RunningComponents> ForOneRun(std::shared_ptr<RunningComponents> parent) {
    auto run = std::make_shared<RunningComponents>(parent->zero_.get_executor());
    run->count_ = 1;
    parent->Add();
    run->parent_ = std::move(parent);
    return run;
  }

  // Marks one run finished. Each run calls this exactly once.
  void Done() {
    if (count_ > 0 && --count_ == 0) {
      zero_.cancel();
      if (auto parent = std::exchange(parent_, nullptr)) parent->Done();
    }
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
  std::shared_ptr<RunningComponents> parent_;
};

// Marks one component run done when it goes out of scope: declared first in a run, it closes the
// run's account last, on every path out, an exception included.
class RunDone {
 public:
  explicit RunDone(std::shared_ptr<RunningComponents> running) : running_(std::move(running)) {}
  ~RunDone() {
    if (running_) running_->Done();
  }
  RunDone(const RunDone&) = delete;
  RunDone& operator=(const RunDone&) = delete;

 private:
  std::shared_ptr<RunningComponents> running_;
};

}  // namespace telquist::core
