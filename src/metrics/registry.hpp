#pragma once
// What the service counts for its metrics endpoint.
//
// Every task of the service runs on the one thread, so a count is a plain integer: counting is
// an add, and the endpoint reads the same integers on the same thread when it is scraped. The
// counts live in one object of the process (Global()), so that the code that counts reaches them
// with one line wherever it stands, with nothing handed down to it; nothing on a path that runs
// per event allocates.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event_map.hpp"
#include "base/loop_pulse.hpp"

namespace telquist::metrics {

struct Counter {
  std::uint64_t value = 0;
  void Inc(std::uint64_t n = 1) noexcept { value += n; }
};

// Durations into the buckets of the exposition: from 100 us to 10 s, roughly three per decade.
class Histogram {
 public:
  static constexpr std::array<std::chrono::microseconds, 16> kBounds = {
      std::chrono::microseconds(100),
      std::chrono::microseconds(250),
      std::chrono::microseconds(500),
      std::chrono::microseconds(1'000),
      std::chrono::microseconds(2'500),
      std::chrono::microseconds(5'000),
      std::chrono::microseconds(10'000),
      std::chrono::microseconds(25'000),
      std::chrono::microseconds(50'000),
      std::chrono::microseconds(100'000),
      std::chrono::microseconds(250'000),
      std::chrono::microseconds(500'000),
      std::chrono::seconds(1),
      std::chrono::microseconds(2'500'000),
      std::chrono::seconds(5),
      std::chrono::seconds(10)};

  // A negative duration (a wall clock stepped back) counts as zero.
  void Observe(std::chrono::nanoseconds duration) noexcept;

  // Observations per bucket, not cumulative; the last is above every bound.
  const std::array<std::uint64_t, kBounds.size() + 1>& Buckets() const noexcept { return counts_; }
  std::uint64_t Count() const noexcept { return count_; }
  std::chrono::nanoseconds Sum() const noexcept { return sum_; }

 private:
  std::array<std::uint64_t, kBounds.size() + 1> counts_{};
  std::uint64_t count_ = 0;
  std::chrono::nanoseconds sum_{0};
};

// Counters by one label whose values come from a small set: the service's operation codes, the
// call events. A value takes a slot the first time it is seen (the one time its text is
// copied); once every slot is taken, further values count under "other".
class LabelledCounters {
 public:
  static constexpr std::size_t kSlots = 12;
  static constexpr std::string_view kOther = "other";

  // The values given are shown from the start, at zero, so that a rate over them is defined.
  explicit LabelledCounters(std::span<const std::string_view> known = {});

  Counter& For(std::string_view label);

  struct Slot {
    std::string label;
    Counter counter;
  };
  // The slots in use, in the order they were taken; "other" last, when it counted anything.
  std::vector<std::pair<std::string_view, std::uint64_t>> Values() const;

 private:
  std::array<Slot, kSlots> slots_;
  std::size_t used_ = 0;
  Counter other_;
};

// Devices by their status ("IDLE", ...) as the repository holds them at a scrape.
using StatusCounts = std::vector<std::pair<std::string, std::size_t>>;
// The phone book's size, and each device the PBX has said anything of with whether it is
// available, in phone-number order.
struct Availabilities {
  std::size_t devices = 0;
  std::vector<std::pair<std::string, bool>> known;
};
// Above this many devices in the phone book, /metrics gives no series per device, only the count
// of those unavailable: a series per phone of a large site costs the scraper more than it tells.
inline constexpr std::size_t kPerDeviceSeriesLimit = 100;

struct Metrics {
  Metrics();

  // The endpoint is configured: the processing loop then keeps a pulse even without a service
  // manager's watchdog, for /healthz.
  bool enabled = false;

  // The broker link.
  Counter brokerConnects;
  Counter brokerConnectFailures;
  // Status messages by operation code.
  LabelledCounters published;
  LabelledCounters confirmed;
  LabelledCounters refused;
  LabelledCounters republished;
  Counter requestsAnswered;
  Counter requestsUndecodable;
  // Deliveries on the entry-point queue rejected for a body over the limit, and for not being a
  // request at all (another opcode, or none).
  Counter requestsOversized;
  Counter requestsStray;
  // From a publish to its confirmation.
  Histogram confirmRoundTrip;
  // From the read of the AMI event that caused a status to that status's confirmation.
  Histogram eventToConfirm;
  // Messages the repository offered at the hand-off and messages the publisher took from it.
  Counter handOffOffered;
  Counter handOffTaken;

  // The event stream between the PBX component and the processing loop.
  Counter eventsForwarded;
  Counter eventsTaken;
  // Call events the processing loop handled, by "Event".
  LabelledCounters callEvents;

  // Statuses rebuilt from the PBX's channels after a login, and rebuilds that got no answer.
  Counter rebuilds;
  Counter rebuildFailures;
  // Statuses that the periodic self-check found wrong and put right.
  Counter selfCheckCorrections;

  // The processing loop's pulse, once the loop runs.
  std::shared_ptr<notify::LoopPulse> loopPulse;
  // Devices by status; none before the phone book is loaded.
  std::function<StatusCounts()> devicesByStatus;
  // None while availability is off.
  std::function<Availabilities()> devicesAvailability;

  // The read time of the event the processing loop is handling, the cause of every message
  // offered meanwhile; the epoch outside an event. Set by EventScope only.
  std::chrono::system_clock::time_point currentEventReadAt{};
};

// The one set of counts of the process.
Metrics& Global();

// "2026-12-15T02:45:30.1296Z" (what the AMI client stamps every message with) as a time; none
// for any other text.
std::optional<std::chrono::system_clock::time_point> ParseTimeReceived(std::string_view text);

// While the processing loop handles one event: counts it by name and makes its read time the
// cause of every message offered meanwhile.
class EventScope {
 public:
  explicit EventScope(const core::EventMap& event);
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;
  ~EventScope();
};

}  // namespace telquist::metrics
