/*
 * Turns one PBX event into a ChannelUpdate: the event name picks the kind, and the channel's own
 * facts are read last, for each accepted kind alike.
 */
#include "domain/channel_update.hpp"

#include "domain/event_field.hpp"

namespace telquist::domain {

std::expected<ChannelUpdate, core::Error> NewChannelUpdate(const core::EventMap& event) {
  const std::string name = EventField(event, "Event");
  ChannelUpdate record;
  if (name == "Newstate") {
    record.Event = ChannelUpdate::Kind::kNewstate;
  } else if (name == "NewConnectedLine") {
    record.Event = ChannelUpdate::Kind::kNewConnectedLine;
  } else if (name == "DialEnd") {
    record.Event = ChannelUpdate::Kind::kDialEnd;
    // Other kinds leave Dest and DialStatus empty.
    record.Dest = ReadChannelFacts(event, "Dest");
    record.DialStatus = EventField(event, "DialStatus");
  } else if (name == "BridgeLeave") {
    record.Event = ChannelUpdate::Kind::kBridgeLeave;
  } else {
    // Names are compared exactly, so "newstate" ends here, although EventField finds the "Event"
    // key in other letter cases.
    return std::unexpected(core::Error("not a channel update: " + name));
  }
  record.Channel = ReadChannelFacts(event);
  return record;
}

}  // namespace telquist::domain
