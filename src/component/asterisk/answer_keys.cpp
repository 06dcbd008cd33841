/*
 * Builds the key lists that limit what is kept of PBX answers; the longer ones pass through
 * Sorted, so the order they are written in does not matter.
 */
#include "component/asterisk/answer_keys.hpp"

#include <algorithm>

namespace telquist::asterisk {

namespace {

ami::AnswerKeys Sorted(ami::AnswerKeys keys) {
  std::ranges::sort(keys);  // as KeepOnly wants them, whoever applies them
  return keys;
}

}  // namespace

ami::AnswerKeys ResponseKeys() {
  // A single key is already in order.
  return {"Response"};
}

ami::AnswerKeys ChannelListKeys() {
  return Sorted({"ActionID", "Application", "BridgeId", "CallerIDNum", "Channel", "ChannelState",
                 "ConnectedLineNum", "Error", "Event", "EventList", "Linkedid", "Message",
                 "Response", "Uniqueid"});
}

ami::AnswerKeys EndpointListKeys() {
  return Sorted({"ActionID", "Aor", "Event"});
}

ami::AnswerKeys EndpointStateKeys() {
  // EndpointList takes its failure text from Error, or from Message when Error is absent.
  return Sorted({"ActionID", "Contacts", "DeviceState", "Error", "Event", "EventList", "Message",
                 "ObjectName", "Response"});
}

}  // namespace telquist::asterisk
