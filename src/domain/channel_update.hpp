#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/event_map.hpp"
#include "domain/channel_table.hpp"

namespace telquist::domain {

// The channel events that change what the channel table holds without starting or ending a
// channel's part in a call of their own: a state change (the phone rings, answers), a new
// connected line (the other side changed: transfer, pickup), the end of a dial, a bridge left.
struct ChannelUpdate {
  enum class Kind { kNewstate, kNewConnectedLine, kDialEnd, kBridgeLeave };

  Kind Event = Kind::kNewstate;
  ChannelFacts Channel;
  // DialEnd only: the dialled channel and how its dial ended ("ANSWER", "CANCEL", "BUSY", ...).
  ChannelFacts Dest;
  std::string DialStatus;

  friend bool operator==(const ChannelUpdate&, const ChannelUpdate&) = default;
};

// The event names ChannelUpdate decodes, as the PBX writes them.
inline constexpr std::string_view kChannelUpdateEvents[] = {"Newstate", "NewConnectedLine",
                                                            "DialEnd", "BridgeLeave"};

// Decodes like the other call events; an event of another name is an error.
std::expected<ChannelUpdate, core::Error> NewChannelUpdate(const core::EventMap& event);

}  // namespace telquist::domain
