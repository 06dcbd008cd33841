/*
 * Turns a changing deadline into a wake-up on a channel. Each new deadline given to Set cancels
 * the current wait and spawns a task on the same timer, numbered by `setting`. The task shares
 * ownership of the state, so it can finish after the alarm is gone.
 */
#include "handler/due_alarm.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>

namespace telquist::handler {

struct DueAlarm::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor), rang(executor, 1) {}

  asio::steady_timer timer;
  core::Signal rang;
  std::optional<TimePoint> setFor;
  std::uint64_t setting = 0;  // which Set the waiting task serves
};

namespace {

asio::awaitable<void> ring(std::shared_ptr<DueAlarm::State> state, std::uint64_t setting) {
  auto [ec] = co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // A wait that had already expired when it was cancelled can still complete without an error; its
  // number, say 1 against a current 2, keeps it from ringing.
  if (ec || state->setting != setting) co_return;
  // Without this, Set would skip the same time as unchanged.
  state->setFor.reset();
  (void)state->rang.TrySend(core::Empty{});
}

}  // namespace

DueAlarm::DueAlarm(asio::any_io_executor executor, core::TaskReport report)
    : executor_(std::move(executor)),
      report_(std::move(report)),
      state_(std::make_shared<State>(executor_)) {}

DueAlarm::~DueAlarm() {
  ++state_->setting;
  state_->timer.cancel();
}

core::Signal& DueAlarm::Rang() const {
  return state_->rang;
}

void DueAlarm::Set(std::optional<TimePoint> when) {
  if (when == state_->setFor) return;
  state_->setFor = when;
  ++state_->setting;
  state_->timer.cancel();
  if (!when) return;
  state_->timer.expires_at(*when);
  core::SpawnTask(executor_, ring(state_, state_->setting), report_);
}

}  // namespace telquist::handler
