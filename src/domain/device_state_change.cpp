/*
 * Decodes a device's state event into its phone number and state text, and tells "not ours" (an
 * empty optional) apart from an error.
 */
#include "domain/device_state_change.hpp"

#include <string_view>

#include "domain/event_field.hpp"

namespace telquist::domain {
namespace {

constexpr std::string_view kTechnology = "PJSIP";
constexpr std::string_view kPrefix = "PJSIP/";

}  // namespace

std::expected<std::optional<DeviceStateChange>, core::Error> NewDeviceStateChange(
    const core::EventMap& event) {
  DeviceStateChange record;
  record.Device = EventField(event, "Device");
  record.State = EventField(event, "State");
  // "SIP/101" fails this test, as does the empty text of a missing key.
  if (!record.Device.starts_with(kTechnology)) return std::optional<DeviceStateChange>();
  if (record.Device.starts_with(kPrefix)) record.Device.erase(0, kPrefix.size());
  return record;
}

}  // namespace telquist::domain
