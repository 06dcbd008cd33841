/*
 * Tests the counting side of the metrics: histogram buckets, labelled counters with a fixed number
 * of slots, reading of time stamps, and the scope that marks which event is being handled. The
 * first three work on local values. The scope and allocation tests go through Global(), whose
 * counts outlive a test, so they compare those counts by difference or lower bound.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "metrics/publishing.hpp"

namespace telquist::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Histogram, EachDurationGoesToTheFirstBucketWhoseBoundHoldsIt) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::size_t bucket;
  };
  // Bounds are inclusive: 100us fits bucket 0 and one nanosecond more goes to bucket 1. A negative
  // duration also lands in bucket 0, and 10001ms, just over the last bound, lands in bucket 16.
  const std::vector<Case> cases = {
      {0ns, 0},    {-5ms, 0}, {100us, 0},   {100001ns, 1}, {250us, 1},    {999us, 3},  {1ms, 3},
      {2600us, 5}, {1s, 12},  {1001ms, 13}, {10s, 15},     {10001ms, 16}, {3600s, 16},
  };
  for (const Case& c : cases) {
    Histogram histogram;
    histogram.Observe(c.duration);
    EXPECT_EQ(histogram.Buckets()[c.bucket], 1u) << c.duration.count() << " ns";
    EXPECT_EQ(histogram.Count(), 1u);
  }
  Histogram sum;
  sum.Observe(1ms);
  sum.Observe(2500us);
  sum.Observe(-1s);  // a wall clock stepped back counts as nothing
  // 1ms and 2500us make 3500us; the negative duration adds nothing to the sum but is still one of
  // the three observations.
  EXPECT_EQ(sum.Sum(), 3500us);
  EXPECT_EQ(sum.Count(), 3u);
}

TEST(LabelledCounters, KnownValuesShowAtZeroNewOnesTakeSlotsTheRestCountAsOther) {
  const std::array<std::string_view, 2> known = {"A", "B"};
  LabelledCounters counters(known);
  counters.For("B").Inc(2);
  counters.For("C").Inc();
  using Values = std::vector<std::pair<std::string_view, std::uint64_t>>;
  EXPECT_EQ(counters.Values(), (Values{{"A", 0}, {"B", 2}, {"C", 1}}));

  // A, B and C hold three slots, so kSlots - 3 of these labels find room and the remaining kSlots
  // + 5 - (kSlots - 3) = 8 are counted together as "other".
  for (std::size_t i = 0; i < LabelledCounters::kSlots + 5; ++i)
    counters.For("X" + std::to_string(i)).Inc();
  const auto values = counters.Values();
  ASSERT_EQ(values.size(), LabelledCounters::kSlots + 1);
  EXPECT_EQ(values.back(), (std::pair<std::string_view, std::uint64_t>{"other", 8}));
}

TEST(ParseTimeReceived, ReadsTheClientsStampsOnly) {
  using std::chrono::system_clock;
  const auto at = [](int h, int m, int s, std::chrono::nanoseconds fraction) {
    return std::chrono::time_point_cast<system_clock::duration>(
        std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + std::chrono::hours(h) +
        std::chrono::minutes(m) + std::chrono::seconds(s) + fraction);
  };
  // Digits after the point are a decimal fraction of a second, so .1296 means 129600us.
  EXPECT_EQ(ParseTimeReceived("2026-12-15T02:45:30.1296Z"), at(2, 45, 30, 129600us));
  EXPECT_EQ(ParseTimeReceived("2026-12-15T02:45:30Z"), at(2, 45, 30, 0ns));
  EXPECT_EQ(ParseTimeReceived("2026-12-15T23:59:59.123456789Z"), at(23, 59, 59, 123456789ns));
  // Calendar and clock ranges are checked, the zone must be Z, and a point must be followed by one
  // to nine digits.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T02:45:30", "2026-12-15T02:45:30.Z", "2026-13-15T02:45:30Z",
        "2026-02-30T02:45:30Z", "2026-12-15T24:00:00Z", "2026-12-15T02:45:30+01:00",
        "x026-12-15T02:45:30Z", "2026-12-15T02:45:30.1234567891Z"}) {
    EXPECT_FALSE(ParseTimeReceived(bad)) << bad;
  }
}

TEST(EventScope, CountsPbxEventsAndStampsWhatIsOfferedMeanwhile) {
  Metrics& metrics = Global();
  const auto taken = metrics.eventsTaken.value;
  const auto dials = metrics.callEvents.For("DialBegin").value;
  {
    const core::EventMap dial = {{"Event", "DialBegin"},
                                 {"TimeReceived", "2026-12-15T02:45:30.5Z"}};
    // The scope needs a name to live until the block ends; its end resets the read time to the
    // epoch, as the check after the block expects.
    const EventScope scope(dial);
    EXPECT_EQ(metrics.currentEventReadAt, *ParseTimeReceived("2026-12-15T02:45:30.5Z"));
  }
  EXPECT_EQ(metrics.currentEventReadAt, std::chrono::system_clock::time_point{});
  {
    // The stream's own item is taken, but is no call event and has no read time.
    const core::EventMap connected = {{"Event", "Connected"}};
    const EventScope scope(connected);
    EXPECT_EQ(metrics.currentEventReadAt, std::chrono::system_clock::time_point{});
  }
  EXPECT_EQ(metrics.eventsTaken.value, taken + 2);
  EXPECT_EQ(metrics.callEvents.For("DialBegin").value, dials + 1);
}

}  // namespace
}  // namespace telquist::metrics

namespace telquist::metrics {
namespace {

TEST(Counting, AnEventAndTheMessagesItCausesAllocateNothing) {
  const core::EventMap dial = {{"Event", "DialBegin"}, {"TimeReceived", "2026-12-15T02:45:30.5Z"}};
  // Built outside the counted region, because make_shared and the strings may allocate.
  rabbitmqbroker::OutgoingMessage message;
  message.OperationCode = "EV_PBX_DEVICE_STATUS";
  message.Origin = std::make_shared<rabbitmqbroker::BrokerDelivery>();
  const auto countOneEvent = [&] {
    const EventScope scope(dial);
    Offered(message);
    Taken();
    Published(message);
    Confirmed(message);
    Refused(message);
    Republished(message);
  };
  countOneEvent();  // the first sight of a label may copy its text, once
  const std::size_t before = AllocationCount();
  for (int i = 0; i < 1000; ++i)
    countOneEvent();
  EXPECT_EQ(AllocationCount() - before, 0u);
  // The warm-up and the loop make 1001 runs with one confirmation each, so a count above 1000
  // shows that the loop really recorded.
  EXPECT_GT(Global().eventToConfirm.Count(), 1000u);
}

}  // namespace
}  // namespace telquist::metrics
