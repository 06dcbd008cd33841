/*
 * Keeps the service's counts and duration buckets, and turns the timestamp text of an event into a
 * time. Global() builds the one Metrics object on first use, with the known labels already in
 * their slots at zero. An EventScope counts the event it is built from and stores its read time in
 * currentEventReadAt, where the publishing functions pick it up. Its destructor puts the epoch
 * back whatever was there before, so scopes must not be nested.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace telquist::metrics {

void Histogram::Observe(std::chrono::nanoseconds duration) noexcept {
  if (duration.count() < 0) duration = std::chrono::nanoseconds(0);
  // The first bound not below the duration is chosen, so bounds are inclusive: 250 us lands in
  // index 1, 251 us in index 2. Above 10 s the search gives end(), index 16, which is the extra
  // last bucket.
  const auto bound = std::lower_bound(kBounds.begin(), kBounds.end(), duration);
  ++counts_[static_cast<std::size_t>(bound - kBounds.begin())];
  ++count_;
  sum_ += duration;
}

LabelledCounters::LabelledCounters(std::span<const std::string_view> known) {
  for (const std::string_view label : known)
    (void)For(label);
}

Counter& LabelledCounters::For(std::string_view label) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (slots_[i].label == label) return slots_[i].counter;
  }
  // Checked only after the search, so labels that already hold a slot keep counting there when the
  // table is full.
  if (used_ == slots_.size()) return other_;
  slots_[used_].label.assign(label);
  // The slots are a fixed array, so the returned reference stays valid as more labels arrive.
  return slots_[used_++].counter;
}

std::vector<std::pair<std::string_view, std::uint64_t>> LabelledCounters::Values() const {
  std::vector<std::pair<std::string_view, std::uint64_t>> values;
  values.reserve(used_ + 1);
  for (std::size_t i = 0; i < used_; ++i)
    values.emplace_back(slots_[i].label, slots_[i].counter.value);
  // The views point into the slots' own labels, so the result must not outlive this object.
  if (other_.value > 0) values.emplace_back(kOther, other_.value);
  return values;
}

namespace {

// The service's operation codes and the call events it follows, shown at zero from the start.
constexpr std::array<std::string_view, 3> kOperationCodes = {
    "EV_PBX_DEVICE_STATUS", "EV_PBX_DEV_TOPOLOGY", "EV_PBX_FULLINFO"};
constexpr std::array<std::string_view, 4> kCallEvents = {"DialBegin", "Hangup", "BridgeEnter",
                                                         "DeviceStateChange"};

}  // namespace

Metrics::Metrics()
    : published(kOperationCodes),
      confirmed(kOperationCodes),
      refused(kOperationCodes),
      republished(kOperationCodes),
      callEvents(kCallEvents) {}

Metrics& Global() {
  static Metrics metrics;
  return metrics;
}

namespace {

// A number of exactly `width` digits at the front of `text`, taken off it.
bool takeDigits(std::string_view& text, std::size_t width, int& value) {
  if (text.size() < width) return false;
  value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return true;
}

bool takeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseTimeReceived(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!takeDigits(text, 4, year) || !takeChar(text, '-') || !takeDigits(text, 2, month) ||
      !takeChar(text, '-') || !takeDigits(text, 2, day) || !takeChar(text, 'T') ||
      !takeDigits(text, 2, hour) || !takeChar(text, ':') || !takeDigits(text, 2, minute) ||
      !takeChar(text, ':') || !takeDigits(text, 2, second)) {
    return std::nullopt;
  }
  std::chrono::nanoseconds fraction{0};
  if (takeChar(text, '.')) {
    // The first decimal is worth 100,000,000 ns and each next one a tenth of that: ".1296" gives
    // 129,600,000 ns. A tenth digit stays in the text and fails the "Z" check below.
    std::int64_t scale = 100'000'000;
    std::size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 9) {
      fraction += std::chrono::nanoseconds((text.front() - '0') * scale);
      scale /= 10;
      ++digits;
      text.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
  }
  if (text != "Z") return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is let through for a leap second and becomes the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto time = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                    std::chrono::minutes(minute) + std::chrono::seconds(second) + fraction;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(time);
}

EventScope::EventScope(const core::EventMap& event) {
  Metrics& metrics = Global();
  // Counted before the early return, so the stream's own items are in this total but not in
  // callEvents.
  metrics.eventsTaken.Inc();
  const auto received = event.find("TimeReceived");
  // Only what the PBX sent carries a read time; the stream's own items ("Connected") do not.
  if (received == event.end()) return;
  if (const auto name = event.find("Event"); name != event.end()) {
    metrics.callEvents.For(name->second).Inc();
  }
  // A text that does not parse leaves the epoch, which Confirmed() takes as no event and so
  // records no event-to-confirm time.
  metrics.currentEventReadAt =
      ParseTimeReceived(received->second).value_or(std::chrono::system_clock::time_point{});
}

EventScope::~EventScope() {
  Global().currentEventReadAt = {};
}

}  // namespace telquist::metrics
