#pragma once

#include <chrono>
#include <optional>

namespace telquist::notify {

// What the processing loop tells the watchdog about itself. The loop stamps it around every wait
// for work; the watchdog asks it whether the loop still lives. Both run on the one thread.
//
// A loop waiting for work lives: nothing is owed. A loop busy with what it took lives while that
// takes less than the limit; one that hangs on a single item beyond it (a hand-off nobody takes,
// a use case that never returns) is stuck, and so is one that has ended.
class LoopPulse {
 public:
  using Clock = std::chrono::steady_clock;

  void Waiting() noexcept { busySince_.reset(); }
  void Busy(Clock::time_point now) noexcept { busySince_ = now; }
  void Ended() noexcept { ended_ = true; }

  bool Alive(Clock::time_point now, Clock::duration limit) const noexcept {
    if (ended_) return false;
    return !busySince_ || now - *busySince_ < limit;
  }

 private:
  std::optional<Clock::time_point> busySince_;
  bool ended_ = false;
};

}  // namespace telquist::notify
