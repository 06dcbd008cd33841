#pragma once
// Which devices an event may be about: the self-check leaves those alone for a round.

#include "base/event_map.hpp"
#include "repository/pbx.hpp"

namespace telquist::handler {

using Names = repository::DeviceNames;

// Adds to `names` everything `event` may name a device by: the endpoint of every channel value
// ("PJSIP/102-0000000a" and "PJSIP/102" give "102") and every other value as it stands, so that a
// caller-id or connected-line number counts too. Erring towards too many names only makes the
// self-check leave a device alone for one round.
void NoteMentions(const core::EventMap& event, Names& names);

}  // namespace telquist::handler
