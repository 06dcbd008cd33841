#include "handler/ticker.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace telquist::handler {

struct Ticker::State {
  State(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
      : timer(executor),
        ticks(executor, 1),
        interval(std::max(period, std::chrono::steady_clock::duration(1))) {}

  asio::steady_timer timer;
  core::Signal ticks;
  std::chrono::steady_clock::duration interval;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool stopped = false;
};

namespace {

asio::awaitable<void> tick(std::shared_ptr<Ticker::State> state);

}  // namespace

Ticker::Ticker(asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
               core::TaskReport report)
    : state_(std::make_shared<State>(executor, interval)) {
  core::SpawnTask(executor, tick(state_), std::move(report));
}

Ticker::~Ticker() {
  Stop();
}

core::Signal& Ticker::Ticks() const {
  return state_->ticks;
}

void Ticker::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->timer.cancel();
  state_->ticks.Close();
}

namespace {

asio::awaitable<void> tick(std::shared_ptr<Ticker::State> state) {
  // Deadlines keep to the cadence of the start rather than drifting by each wake-up's delay.
  auto next = state->started + state->interval;
  // Stopped before this task first ran: the cancel found no wait to end.
  while (!state->stopped) {
    state->timer.expires_at(next);
    auto [ec] = co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || state->stopped) co_return;
    (void)state->ticks.TrySend(core::Empty{});  // refused while a tick waits: dropped
    // Deadlines that passed while this task waited for its turn are skipped, not made up.
    const auto now = std::chrono::steady_clock::now();
    next += state->interval;
    if (next <= now) next += ((now - next) / state->interval + 1) * state->interval;
  }
}

}  // namespace

}  // namespace telquist::handler
