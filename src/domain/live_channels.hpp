#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/event_map.hpp"
#include "domain/device.hpp"

namespace telquist::domain {

// Statuses by phone number, for the devices that have at least one live channel.
using RebuiltStatuses = std::map<std::string, DeviceStatus, std::less<>>;

// The status and calls each device would have reached had the service seen the events of the
// calls the PBX lists now (one CoreShowChannel event per live channel):
// - every channel "PJSIP/<number>-..." is a call of that number, its ID the channel's
//   "Uniqueid"; the channel whose "Uniqueid" equals its "Linkedid" started the call, and
//   "ConnectedLineNum" names the other side;
// - a channel in a bridge is TALKING; a calling channel outside one is DIALING; a called
//   channel is RINGING while it rings ("ChannelState" 5), TALKING once up (6), and adds no
//   status before that;
// - a device with several channels takes the strongest: TALKING, RINGING, DIALING, IDLE;
// - calls are in the order the PBX created their channels ("Uniqueid" is time.sequence).
// Channels of other technologies, or without a number, are left out.
RebuiltStatuses RebuildStatuses(const std::vector<core::EventMap>& channels);

}  // namespace telquist::domain
