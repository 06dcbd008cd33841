#pragma once
// The self-check's comparison: what the service published against what the PBX's channels give,
// and which devices an event may be about.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/event_map.hpp"
#include "domain/device.hpp"
#include "domain/live_channels.hpp"
#include "repository/pbx.hpp"

namespace telquist::handler {

// A device whose published status the PBX's channels contradict.
struct Drift {
  domain::DeviceStatus published;
  domain::DeviceStatus truth;

  friend bool operator==(const Drift&, const Drift&) = default;
};

using Names = std::set<std::string, std::less<>>;

// The devices of `published` whose status or calls differ from what `truth` gives them (a device
// without an entry there is IDLE with no calls), in phone-number order, leaving out those named
// in `mentioned`. Numbers of `truth` outside `published` are not the service's devices.
std::vector<Drift> FindDrift(const repository::StatusTable& published,
                             const domain::RebuiltStatuses& truth, const Names& mentioned);

// Adds to `names` everything `event` may name a device by: the endpoint of every channel value
// ("PJSIP/102-0000000a" and "PJSIP/102" give "102") and every other value as it stands, so that a
// caller-id or connected-line number counts too. Erring towards too many names only makes the
// self-check leave a device alone for one round.
void NoteMentions(const core::EventMap& event, Names& names);

}  // namespace telquist::handler
