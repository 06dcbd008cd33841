/*
 * Switches a phone's contact between reachable and unreachable on the switchboard and returns the
 * matching events as one string, built by three small writers that each append one event. The
 * switchboard is changed first, and its answer decides whether there is anything to tell.
 */
#include "contacts.hpp"

#include <fmt/format.h>

#include <string_view>

#include "block.hpp"

namespace telquist::pbxsim {
namespace {

void PeerStatus(std::string& out, const Endpoint& endpoint, std::string_view status) {
  Block()
      .Add("Event", "PeerStatus")
      .Add("Privilege", "system,all")
      .Add("ChannelType", "PJSIP")
      .Add("Peer", fmt::format("PJSIP/{}", endpoint.number))
      .Add("PeerStatus", status)
      .AppendTo(out);
}

void ContactStatus(std::string& out, const Switchboard& board, const Endpoint& endpoint,
                   std::string_view status, std::string_view roundtrip) {
  Block()
      .Add("Event", "ContactStatus")
      .Add("Privilege", "system,all")
      .Add("URI", board.ContactOf(endpoint))
      .Add("ContactStatus", status)
      .Add("AOR", endpoint.number)
      .Add("EndpointName", endpoint.number)
      .Add("RoundtripUsec", roundtrip)
      .AppendTo(out);
}

void DeviceState(std::string& out, const Endpoint& endpoint, std::string_view state) {
  Block()
      .Add("Event", "DeviceStateChange")
      .Add("Privilege", "call,all")
      .Add("Device", fmt::format("PJSIP/{}", endpoint.number))
      .Add("State", state)
      .AppendTo(out);
}

}  // namespace

std::string ContactLost(Switchboard& board, const Endpoint& endpoint) {
  std::string out;
  // A false result means the contact was unreachable already, so the caller gets an empty string
  // and has nothing to send.
  if (!board.SetReachable(endpoint.number, false)) return out;
  PeerStatus(out, endpoint, "Unreachable");
  DeviceState(out, endpoint, "UNAVAILABLE");
  ContactStatus(out, board, endpoint, "Unreachable", "0");
  return out;
}

std::string ContactBack(Switchboard& board, const Endpoint& endpoint) {
  std::string out;
  if (!board.SetReachable(endpoint.number, true)) return out;
  PeerStatus(out, endpoint, "Reachable");
  ContactStatus(out, board, endpoint, "Reachable", "1890");
  // Read after SetReachable has marked the phone reachable, so a phone that is in a call comes
  // back with the state its calls give it, not a fixed one as in ContactLost.
  DeviceState(out, endpoint, board.DeviceState(endpoint.number));
  return out;
}

}  // namespace telquist::pbxsim
