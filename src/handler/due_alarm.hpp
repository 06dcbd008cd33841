#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/channel.hpp"
#include "core/spawn.hpp"

namespace telquist::handler {

// One item in Rang() when the time it was set for has come: the loop's wake-up for the
// availabilities held back by their gap.
class DueAlarm {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  DueAlarm(asio::any_io_executor executor, core::TaskReport report);
  ~DueAlarm();
  DueAlarm(const DueAlarm&) = delete;
  DueAlarm& operator=(const DueAlarm&) = delete;

  core::Signal& Rang() const;
  // Rings at `when` (at once when it has passed), in place of any earlier setting; none: never.
  void Set(std::optional<TimePoint> when);

  // Shared with the task that waits on the timer.
  struct State;

 private:
  asio::any_io_executor executor_;
  core::TaskReport report_;
  std::shared_ptr<State> state_;
};

}  // namespace telquist::handler
