#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/event_map.hpp"

namespace telquist::domain {

struct DeviceStateChange {
  // The device's phone number once the "PJSIP/" prefix is removed.
  std::string Device;
  std::string State;

  friend bool operator==(const DeviceStateChange&, const DeviceStateChange&) = default;
};

// Decodes like the other call events, then keeps PJSIP devices only: no record (and no error)
// for a device of another technology or an event that names none. "PJSIP/" is removed once.
std::expected<std::optional<DeviceStateChange>, core::Error> NewDeviceStateChange(
    const core::EventMap& event);

}  // namespace telquist::domain
