#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace telquist::notify {

// What the processing loop tells the watchdog about itself. The loop stamps it around every wait
// for work; the watchdog asks it whether the loop still lives. Both run on the one thread.
//
// A loop waiting for work lives: nothing is owed. A loop busy with what it took lives while that
// takes less than the limit; one that hangs on a single item beyond it (a hand-off nobody takes,
// a use case that never returns) is stuck, and so is one that has ended. A loop held up only by
// the broker's flow control lives too, however long that lasts: the broker decides when it takes
// messages again (a memory alarm), and a restart would lose what waits meanwhile.
class LoopPulse {
 public:
  using Clock = std::chrono::steady_clock;

  void Waiting() noexcept { busySince_.reset(); }
  void Busy(Clock::time_point now) noexcept { busySince_ = now; }
  void Ended() noexcept { ended_ = true; }
  // `heldByBroker` tells whether the loop's hand-offs are held back only by the broker just now.
  void HeldWhile(std::function<bool()> heldByBroker) { heldByBroker_ = std::move(heldByBroker); }

  bool Alive(Clock::time_point now, Clock::duration limit) const {
    if (ended_) return false;
    if (!busySince_ || now - *busySince_ < limit) return true;
    return heldByBroker_ && heldByBroker_();
  }

 private:
  std::optional<Clock::time_point> busySince_;
  bool ended_ = false;
  std::function<bool()> heldByBroker_;
};

}  // namespace telquist::notify
