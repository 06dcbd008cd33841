/*
 * Decodes the end of a channel, keeping its caller id and unique id as plain text beside its
 * ChannelFacts.
 */
#include "domain/hangup.hpp"

#include "domain/event_field.hpp"

namespace telquist::domain {

std::expected<Hangup, core::Error> NewHangup(const core::EventMap& event) {
  Hangup record;
  record.CallerIDName = EventField(event, "CallerIDName");
  record.CallerIDNum = EventField(event, "CallerIDNum");
  record.UniqueID = EventField(event, "Uniqueid");
  record.Channel = ReadChannelFacts(event);
  return record;
}

}  // namespace telquist::domain
