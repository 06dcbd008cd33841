#pragma once

#include <span>
#include <string_view>

#include "ami/client.hpp"

namespace telquist::asterisk {

// The call events, and the channel events the device statuses are derived from: the only events
// the component hands to the event stream. Every other event is dropped as it is read, before
// its key map is built.
std::span<const std::string_view> ForwardedEvents();

// The events a device's availability is read from besides DeviceStateChange: forwarded only
// while availability is on (`asterisk.availability`).
std::span<const std::string_view> AvailabilityEvents();

// What of a forwarded event the service reads: the keys the statuses are derived from, and, for
// the channel events, only those about a phone.
ami::Client::EventFilter ForwardedFilter(std::string_view event);

}  // namespace telquist::asterisk
