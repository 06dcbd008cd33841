#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace telquist::deadline {

// A deadline on one step: once `limit` passes, calls `onExpiry` (which closes or cancels the
// step's object, so the step ends with an error), unless the Watchdog is gone by then. The timer's
// handler checks that state, not the Watchdog itself, so a step that ended just as the deadline
// passed is never touched.
class Watchdog {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Watchdog(const asio::any_io_executor& executor, Duration limit, std::function<void()> onExpiry);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  bool Expired() const noexcept;

  // The error's text, or the time-out's when the deadline caused it.
  std::string Reason(const asio::error_code& ec) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace telquist::deadline
