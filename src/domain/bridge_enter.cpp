/*
 * Fills one record from an event's caller, bridge and channel fields, the last through
 * ReadChannelFacts; its single path returns the record and no error.
 */
#include "domain/bridge_enter.hpp"

#include "domain/event_field.hpp"

namespace telquist::domain {

std::expected<BridgeEnter, core::Error> NewBridgeEnter(const core::EventMap& event) {
  BridgeEnter record;
  record.CallerIDName = EventField(event, "CallerIDName");
  record.CallerIDNum = EventField(event, "CallerIDNum");
  record.UniqueID = EventField(event, "Uniqueid");
  record.Channel = ReadChannelFacts(event);
  record.Bridge = EventField(event, "BridgeUniqueid");
  return record;
}

}  // namespace telquist::domain
