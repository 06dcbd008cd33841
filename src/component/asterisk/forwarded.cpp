#include "component/asterisk/forwarded.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace telquist::asterisk {
namespace {

constexpr std::array<std::string_view, 8> kForwardedEvents = {
    "DeviceStateChange", "DialBegin", "Hangup",   "BridgeEnter",
    "BridgeLeave",       "DialEnd",   "Newstate", "NewConnectedLine"};

// The keys read from those events. The others (names, contexts, languages, account codes...) are
// dropped as an event is read, before they cost an allocation.
constexpr std::array<std::string_view, 19> kForwardedKeys = {"BridgeUniqueid",
                                                             "CallerIDName",
                                                             "CallerIDNum",
                                                             "Channel",
                                                             "ChannelState",
                                                             "ConnectedLineNum",
                                                             "DestCallerIDName",
                                                             "DestCallerIDNum",
                                                             "DestChannel",
                                                             "DestChannelState",
                                                             "DestConnectedLineNum",
                                                             "DestLinkedid",
                                                             "DestUniqueid",
                                                             "Device",
                                                             "DialStatus",
                                                             "Event",
                                                             "Linkedid",
                                                             "State",
                                                             "Uniqueid"};

// What availability is read from (ContactStatus, PeerStatus; DeviceStateChange is forwarded
// already), and the keys read from them.
constexpr std::array<std::string_view, 2> kAvailabilityEvents = {"ContactStatus", "PeerStatus"};
constexpr std::array<std::string_view, 8> kAvailabilityKeys = {
    "AOR", "ChannelType", "ContactStatus", "EndpointName", "Event", "Peer", "PeerStatus", "URI"};

// A channel of another technology than PJSIP (Local/... joining two sides of a call, for one) is
// no phone: its own events change no device.
bool NamesNoPhone(const ami::RawMessage& event, std::string_view key) {
  const auto channel = event.Value(key);
  return channel && !channel->starts_with("PJSIP/");
}

// A dial between two such channels changes none either; one with a phone on either side does.
bool AboutAPhone(const ami::RawMessage& event) {
  if (!NamesNoPhone(event, "Channel")) return true;
  return event.Value("DestChannel") && !NamesNoPhone(event, "DestChannel");
}

}  // namespace

std::span<const std::string_view> ForwardedEvents() {
  return kForwardedEvents;
}

std::span<const std::string_view> AvailabilityEvents() {
  return kAvailabilityEvents;
}

ami::Client::EventFilter ForwardedFilter(std::string_view event) {
  ami::Client::EventFilter filter;
  if (std::ranges::find(kAvailabilityEvents, event) != kAvailabilityEvents.end()) {
    filter.keys.assign(kAvailabilityKeys.begin(), kAvailabilityKeys.end());
    std::ranges::sort(filter.keys);
    return filter;
  }
  filter.keys.assign(kForwardedKeys.begin(), kForwardedKeys.end());
  std::ranges::sort(filter.keys);  // as KeepOnly wants them, whoever applies the filter
  // A device state names a device, not a channel.
  if (event != "DeviceStateChange") filter.wanted = AboutAPhone;
  return filter;
}

}  // namespace telquist::asterisk
