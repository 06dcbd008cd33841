#pragma once
// The wait of a task that wakes on a timer until it is told to stop.

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace telquist::task {

// What ended a WaitTimerOrStop.
enum class Woken { kTimer, kStop };

// Waits until `timer` expires or `stop` (anything with an `AsyncReceive(token)`, such as a stop
// signal that is only ever closed) gives an item or closes, whichever comes first; the other wait
// is cancelled. A timer cancelled from elsewhere counts as the timer.
template <class Stop>
asio::awaitable<Woken> WaitTimerOrStop(asio::steady_timer& timer, Stop& stop) {
  auto [order, timerEc, stopEc, stopItem] =
      co_await asio::experimental::make_parallel_group(
          timer.async_wait(asio::experimental::deferred),
          stop.AsyncReceive(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerEc;
  (void)stopEc;
  (void)stopItem;
  co_return order[0] == 1 ? Woken::kStop : Woken::kTimer;
}

}  // namespace telquist::task
