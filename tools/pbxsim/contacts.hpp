#pragma once
// A phone's contact that stops answering the PBX's qualify and answers again, in the events and
// the order a real PBX sends them.

#include <string>

#include "switchboard.hpp"

namespace telquist::pbxsim {

// PeerStatus Unreachable, DeviceStateChange UNAVAILABLE, ContactStatus Unreachable; nothing when
// the contact was unreachable already.
std::string ContactLost(Switchboard& board, const Endpoint& endpoint);
// PeerStatus Reachable, ContactStatus Reachable, then the device's state as its calls make it;
// nothing when the contact was reachable already.
std::string ContactBack(Switchboard& board, const Endpoint& endpoint);

}  // namespace telquist::pbxsim
