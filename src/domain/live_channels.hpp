#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/event_map.hpp"
#include "domain/device.hpp"

namespace telquist::domain {

// Statuses by phone number, for the devices that have at least one live channel.
using RebuiltStatuses = std::map<std::string, DeviceStatus, std::less<>>;

// The status and calls of every device with a channel in the PBX's answer to CoreShowChannels
// (one CoreShowChannel event per live channel): the answer made into a ChannelTable, read with
// the same rule as the channels the events built (channel_table.hpp).
RebuiltStatuses RebuildStatuses(const std::vector<core::EventMap>& channels);

}  // namespace telquist::domain
