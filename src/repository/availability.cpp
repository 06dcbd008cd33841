/*
 * Tracks the reach of each phone-book number and paces how often its availability goes out. Apply
 * and ApplyList feed reports into an entry, and settle() then carries the outcome into known_, the
 * table that callers read. To publish a change, the caller asks MaySend and follows with Sent or
 * Hold; NextDue and Due later bring the held numbers back. Every number in held_ also has an entry
 * in entries_, which NextDue relies on.
 */
#include "repository/availability.hpp"

namespace telquist::repository {

AvailabilityBook::AvailabilityBook(const std::vector<std::string>& phoneNumbers) {
  for (const std::string& phoneNumber : phoneNumbers)
    entries_.try_emplace(phoneNumber);
}

bool AvailabilityBook::Apply(const domain::ReachReport& report,
                             std::chrono::system_clock::time_point now) {
  const auto it = entries_.find(report.Device);
  if (it == entries_.end()) return false;
  it->second.reach.Apply(report);
  return settle(it->first, it->second, now);
}

void AvailabilityBook::ApplyList(const std::vector<domain::ReachReport>& listed,
                                 std::chrono::system_clock::time_point now) {
  // By device, the first report of each: one look-up per device, not one pass over the list.
  std::map<std::string_view, const domain::ReachReport*> byDevice;
  // The map holds views and pointers into `listed`, so it is good only during this call.
  for (const domain::ReachReport& report : listed)
    byDevice.try_emplace(report.Device, &report);
  for (auto& [phoneNumber, entry] : entries_) {
    const auto report = byDevice.find(phoneNumber);
    if (report == byDevice.end()) {
      entry.reach.Unlisted();
    } else {
      entry.reach.Apply(*report->second);
    }
    (void)settle(phoneNumber, entry, now);
  }
}

void AvailabilityBook::Remove(std::string_view phoneNumber) {
  if (const auto it = entries_.find(phoneNumber); it != entries_.end()) entries_.erase(it);
  if (const auto it = known_.find(phoneNumber); it != known_.end()) known_.erase(it);
  // A number left here without its entry would make NextDue dereference end().
  if (const auto it = held_.find(phoneNumber); it != held_.end()) held_.erase(it);
}

bool AvailabilityBook::settle(const std::string& phoneNumber, const Entry& entry,
                              std::chrono::system_clock::time_point now) {
  const auto availability = entry.reach.Now();
  if (!availability) return false;
  const auto [it, added] =
      known_.try_emplace(phoneNumber, domain::DeviceAvailability{phoneNumber, *availability, now});
  // The first availability recorded for a device counts as a change, with Since already set to
  // `now`.
  if (added) return true;
  domain::DeviceAvailability& was = it->second;
  if (was.Now == *availability) return false;
  // Since moves only when Available flips: if just the reason changes five minutes into an outage,
  // it keeps the outage's start. The comparison must come before was.Now is overwritten.
  if (was.Now.Available != availability->Available) was.Since = now;
  was.Now = *availability;
  return true;
}

bool AvailabilityBook::MaySend(std::string_view phoneNumber, TimePoint now) const {
  const auto it = entries_.find(phoneNumber);
  if (it == entries_.end()) return false;
  // With a gap of 1 s, a device sent at 5.0 s must wait at 5.9 s and may go at 6.0 s.
  return !it->second.lastSent || now - *it->second.lastSent >= kAvailabilityGap;
}

void AvailabilityBook::Sent(std::string_view phoneNumber, TimePoint now) {
  const auto it = entries_.find(phoneNumber);
  if (it == entries_.end()) return;
  it->second.lastSent = now;
  if (const auto held = held_.find(phoneNumber); held != held_.end()) held_.erase(held);
}

void AvailabilityBook::Hold(std::string_view phoneNumber) {
  if (const auto it = entries_.find(phoneNumber); it != entries_.end()) held_.insert(it->first);
}

std::vector<std::string> AvailabilityBook::Due(TimePoint now) const {
  std::vector<std::string> due;
  // The numbers are copied out, so the caller may call Sent, which erases from held_, while going
  // through the result.
  for (const std::string& phoneNumber : held_) {
    if (MaySend(phoneNumber, now)) due.push_back(phoneNumber);
  }
  return due;
}

std::optional<AvailabilityBook::TimePoint> AvailabilityBook::NextDue() const {
  std::optional<TimePoint> next;
  for (const std::string& phoneNumber : held_) {
    const auto it = entries_.find(phoneNumber);
    // A held device that was never sent gets the clock's epoch as its due time, which puts it
    // ahead of the others.
    const TimePoint due =
        it->second.lastSent ? *it->second.lastSent + kAvailabilityGap : TimePoint();
    if (!next || due < *next) next = due;
  }
  return next;
}

}  // namespace telquist::repository
