#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "core/channel.hpp"
#include "core/spawn.hpp"

namespace telquist::handler {

// Puts one item into Ticks() every interval, the first one interval after it starts. Ticks() holds
// at most one: a tick that falls due while the last is still waiting is dropped, so a reader held
// up for several intervals finds one tick, not one per interval missed.
class Ticker {
 public:
  // An interval below one clock tick is taken as one tick. A failure of the ticking task goes to
  // `report` (it would end the ticks for good).
  Ticker(asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
         core::TaskReport report);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  core::Signal& Ticks() const;
  // No tick after this; Ticks() is closed.
  void Stop();

  // Shared with the task that waits on the timer, which may outlive the ticker by one wake-up.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace telquist::handler
