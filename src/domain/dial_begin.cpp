/*
 * Reads the start of a dial two ways from one event: caller ids and unique ids as plain text, and
 * both channels as ChannelFacts.
 */
#include "domain/dial_begin.hpp"

#include "domain/event_field.hpp"

namespace telquist::domain {

std::expected<DialBegin, core::Error> NewDialBegin(const core::EventMap& event) {
  DialBegin record;
  // EventField copies values as they stand, so "<unknown>" stays here while ChannelFacts holds it
  // as empty.
  record.CallerIDName = EventField(event, "CallerIDName");
  record.CallerIDNum = EventField(event, "CallerIDNum");
  record.DestCallerIDName = EventField(event, "DestCallerIDName");
  record.DestCallerIDNum = EventField(event, "DestCallerIDNum");
  record.UniqueID = EventField(event, "Uniqueid");
  record.DestUniqueID = EventField(event, "DestUniqueid");
  record.Caller = ReadChannelFacts(event);
  record.Dest = ReadChannelFacts(event, "Dest");
  return record;
}

}  // namespace telquist::domain
