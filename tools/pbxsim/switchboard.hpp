#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block.hpp"

namespace telquist::pbxsim {

// A PJSIP endpoint of the simulated PBX: its number (also its extension) and caller ID name.
// Without a configured caller ID (`callerId` false), `name` is what the phone itself sends when it
// calls; when it is called, the PBX names its leg after the number dialled.
struct Endpoint {
  std::string number;
  std::string name;
  bool callerId = true;
};

// Channel states as the PBX numbers them.
inline constexpr int kStateDown = 0;
inline constexpr int kStateRing = 4;
inline constexpr int kStateRinging = 5;
inline constexpr int kStateUp = 6;

// One live channel, with what the PBX writes about it in every channel event.
struct Channel {
  std::string name;    // "PJSIP/101-00000002"
  std::string device;  // the endpoint's number; empty for a Local channel
  int state = kStateDown;
  std::string callerNum;
  std::string callerName;
  std::string connectedNum = "<unknown>";
  std::string connectedName = "<unknown>";
  std::string exten;
  std::string uniqueid;
  std::string linkedid;
  std::string application;
  std::string applicationData;
  std::string bridgeId;
  std::chrono::steady_clock::time_point created;
};

std::string_view StateDesc(int state);
// The channel's standard headers, from "Channel" to "Linkedid"; `prefix` "Dest" names the callee
// of a dial event.
void AddChannel(Block& block, const Channel& channel, std::string_view prefix = {});

// What the simulated PBX knows between events: its endpoints, the live channels, the aggregate
// state of each device, and the counters its identifiers come from. No I/O.
class Switchboard {
 public:
  explicit Switchboard(std::vector<Endpoint> endpoints);

  const std::vector<Endpoint>& Endpoints() const noexcept { return endpoints_; }
  const Endpoint* Find(std::string_view number) const;

  // A new channel of `endpoint` with fresh name and Uniqueid; it is listed until Close.
  Channel Open(const Endpoint& endpoint);
  // Gives a channel its name and Uniqueid (and its Linkedid, when it has none), fresh from the
  // PBX's counter: done as it is created, so that Uniqueids follow the order of creation.
  void Stamp(Channel& channel, std::string_view technology);
  // The two halves of a new Local channel to `exten` ("Local/103@internal-00000002;1" and ";2"),
  // with fresh Uniqueids and no caller ID.
  std::pair<Channel, Channel> OpenLocal(std::string_view exten);
  void Register(const Channel* channel);
  void Close(const Channel* channel);
  // Live channels, oldest first.
  const std::vector<const Channel*>& Channels() const noexcept { return channels_; }
  int ActiveChannels(std::string_view number) const;
  // Forgets every channel and device state at once, as a PBX that restarts (a contact that does
  // not answer still does not).
  void Reset();

  // Moves a device's ringing and busy channel counts; returns its new aggregate state
  // ("NOT_INUSE", "INUSE", "RINGING", "RINGINUSE") when that changed: the PBX reports a device
  // only when its state really changes.
  std::optional<std::string> Adjust(const std::string& number, int ringing, int busy);
  std::string_view DeviceState(std::string_view number) const;

  // Whether the endpoint's contact answers the PBX's qualify. An unreachable one's device is
  // UNAVAILABLE: Adjust reports no other state of it until it answers again. SetReachable is
  // true when that changed.
  bool Reachable(std::string_view number) const;
  bool SetReachable(std::string_view number, bool reachable);
  // The endpoint's one contact, "sip:101@127.0.0.1:5071" (each endpoint on a port of its own).
  std::string ContactOf(const Endpoint& endpoint) const;

  // Identifiers in the PBX's shapes.
  std::string NewUuid();
  std::string NewCallId();
  std::int64_t Uptime() const;

 private:
  struct Counts {
    int ringing = 0;
    int busy = 0;
  };

  std::vector<Endpoint> endpoints_;
  std::vector<const Channel*> channels_;
  std::map<std::string, Counts, std::less<>> counts_;
  std::set<std::string, std::less<>> unreachable_;
  unsigned sequence_ = 0;
  unsigned locals_ = 0;
  std::mt19937_64 random_;
  std::chrono::steady_clock::time_point started_;
};

// The state name in the words of PJSIPShowEndpoint's "DeviceState".
std::string_view DeviceStateText(std::string_view state);

}  // namespace telquist::pbxsim
