#pragma once
// Every device's availability as the PBX reports it, and when each may be published next.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/availability.hpp"

namespace telquist::repository {

// A device's availability goes out at most once per this gap; a change within it waits for its
// end, and then the device's state as it stands goes out (the last state is always sent).
inline constexpr std::chrono::seconds kAvailabilityGap{1};

// Phone number to availability: only the devices the PBX has said something of.
using AvailabilityTable = std::map<std::string, domain::DeviceAvailability, std::less<>>;

// The clocks the availabilities are stamped and paced by; the tests set their own.
struct Clocks {
  std::function<std::chrono::system_clock::time_point()> wall = std::chrono::system_clock::now;
  std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;
};

class AvailabilityBook {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The phone book's numbers: reports about other devices are dropped.
  explicit AvailabilityBook(const std::vector<std::string>& phoneNumbers);

  // Applies the report at `now`; true when the device's availability or its reason changed.
  bool Apply(const domain::ReachReport& report, std::chrono::system_clock::time_point now);
  // The PBX's endpoint list: each listed device from its entry, every other one unknown.
  void ApplyList(const std::vector<domain::ReachReport>& listed,
                 std::chrono::system_clock::time_point now);
  void Remove(std::string_view phoneNumber);
  const AvailabilityTable& Known() const { return known_; }

  // Whether a change of the device may go out at `now`, or must be held.
  bool MaySend(std::string_view phoneNumber, TimePoint now) const;
  // The device's availability went out at `now`: a change held back is sent with it.
  void Sent(std::string_view phoneNumber, TimePoint now);
  void Hold(std::string_view phoneNumber);
  // The held devices whose gap has passed by `now`, in phone-number order.
  std::vector<std::string> Due(TimePoint now) const;
  // The end of the earliest gap a held device waits for; none while none is held.
  std::optional<TimePoint> NextDue() const;

 private:
  struct Entry {
    domain::DeviceReach reach;
    std::optional<TimePoint> lastSent;
  };

  // Records the device's availability after its reach changed; true when it differs.
  bool settle(const std::string& phoneNumber, const Entry& entry,
              std::chrono::system_clock::time_point now);

  std::map<std::string, Entry, std::less<>> entries_;
  // The devices whose change waits for its gap: the loop asks after them on every turn, so they
  // are kept apart rather than looked for among every device.
  std::set<std::string, std::less<>> held_;
  AvailabilityTable known_;
};

}  // namespace telquist::repository
