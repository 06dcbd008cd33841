/*
 * Runs a callback when a time limit passes, unless its owner is destroyed first. The constructor
 * starts a timer whose handler shares State with the object, and Expired and Reason read what that
 * handler recorded.
 */
#include "deadline/watchdog.hpp"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <utility>

namespace telquist::deadline {

struct Watchdog::State {
  State(const asio::any_io_executor& executor, Duration limit, std::function<void()> fn)
      : timer(executor, limit), onExpiry(std::move(fn)) {}
  asio::steady_timer timer;
  std::function<void()> onExpiry;
  bool armed = true;
  bool expired = false;
};

Watchdog::Watchdog(const asio::any_io_executor& executor, Duration limit,
                   std::function<void()> onExpiry)
    : state_(std::make_shared<State>(executor, limit, std::move(onExpiry))) {
  state_->timer.async_wait([state = state_](asio::error_code ec) {
    if (ec || !state->armed) return;
    // Set before the callback, so whatever it triggers already sees Expired() as true.
    state->expired = true;
    state->onExpiry();
  });
}

Watchdog::~Watchdog() {
  // cancel() cannot recall a handler already queued as successful; this flag stops it.
  state_->armed = false;
  state_->timer.cancel();
}

bool Watchdog::Expired() const noexcept {
  return state_->expired;
}

std::string Watchdog::Reason(const asio::error_code& ec) const {
  return Expired() ? asio::error_code(asio::error::timed_out).message() : ec.message();
}

}  // namespace telquist::deadline
