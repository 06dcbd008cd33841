#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_map.hpp"
#include "domain/device.hpp"

namespace telquist::domain {

// What one channel event says about one channel: its own fields, or a dial event's "Dest" ones.
// A missing field is empty; the PBX's "<unknown>" is kept as empty, never as a number.
struct ChannelFacts {
  std::string Channel;  // "PJSIP/101-00000002"
  std::string Uniqueid;
  std::string Linkedid;
  std::optional<int> State;  // ChannelState, when the event has one
  std::string CallerIDNum;
  std::string ConnectedLineNum;

  friend bool operator==(const ChannelFacts&, const ChannelFacts&) = default;
};

// `prefix` "Dest" reads the other channel of a dial event.
ChannelFacts ReadChannelFacts(const core::EventMap& event, std::string_view prefix = {});

// "PJSIP/101-00000002" -> "101"; empty for any other technology or shape (Local/... channels
// included: they join two sides of a call and are no phone of their own).
std::string DeviceOfChannel(std::string_view channel);

// The phone a channel's event is about: the device of its channel name, or, for an event that
// names no channel, the device its caller id names. Empty for a channel that is no phone's.
std::string DeviceOf(const ChannelFacts& facts);

// One live channel of a phone, as the service knows it.
struct ChannelRecord {
  std::string Device;
  std::string Uniqueid;
  std::string Linkedid;
  int State = 0;
  std::string Bridge;  // empty outside a bridge
  std::string ConnectedLineNum;
  // The phone the channel's dial rang first (or the dialled channel's caller id when that is no
  // phone): the other side of a calling channel while its dial is under way.
  std::string DialedNum;
  bool Calling = false;    // it dials (Dial, Queue): the call is its device's
  bool Called = false;     // it was dialled (a dial's destination)
  bool Dialing = false;    // its dial is under way: not yet connected to anyone
  bool Connected = false;  // it has been in a bridge: answered and joined
  // When its own status last changed, in the table's count: a device with several calls shows
  // what it did last.
  std::uint64_t Changed = 0;

  friend bool operator==(const ChannelRecord&, const ChannelRecord&) = default;
};

// The status a channel gives its device on its own; IDLE for "none" (a dialled channel that
// does not ring yet: its call is listed, its device's status is left to its other channels).
std::string_view ChannelStatus(const ChannelRecord& channel);
// The call a channel is: its Uniqueid, who started it, the called side's number then the
// calling side's.
Call ChannelCall(const ChannelRecord& channel);

// The live channels of phones, keyed by Uniqueid, and the one rule that turns them into device
// statuses. Pure and without I/O: the live path applies events, the rebuild replaces the whole
// table from the PBX's channel list, and both read statuses through Status().
class ChannelTable {
 public:
  // A table from the PBX's answer to CoreShowChannels (one CoreShowChannel event per channel).
  static ChannelTable FromList(const std::vector<core::EventMap>& channels);

  // Each returns the devices whose status or calls it may have changed (possibly none): a channel
  // whose own status and call stay as they were changes nothing.
  std::vector<std::string> DialBegin(const ChannelFacts& caller, const ChannelFacts& dest);
  std::vector<std::string> DialEnd(const ChannelFacts& caller, const ChannelFacts& dest,
                                   std::string_view dialStatus);
  std::vector<std::string> BridgeEnter(const ChannelFacts& channel, std::string_view bridge);
  std::vector<std::string> BridgeLeave(const ChannelFacts& channel);
  std::vector<std::string> Hangup(const ChannelFacts& channel);
  // Newstate, NewConnectedLine: the channel's fields as they are now, for a channel the table
  // holds already.
  std::vector<std::string> Update(const ChannelFacts& channel);

  // Takes `fresh` as the truth; a channel the table held already with the same own status keeps
  // its place in the order of changes.
  void Replace(ChannelTable fresh);
  // The same for the channels of the devices `devices` names only: the others' stay as they are.
  void Replace(const ChannelTable& fresh, const std::vector<std::string>& devices);

  // The device's status and calls (calls in the order the PBX created their channels): IDLE with
  // no calls for a device without channels.
  DeviceStatus Status(const std::string& device) const;
  // Every device with at least one channel.
  std::map<std::string, DeviceStatus, std::less<>> Statuses() const;

  const std::map<std::string, ChannelRecord, std::less<>>& Channels() const { return channels_; }

 private:
  // The channel of `facts` (none when it is no phone's), created when `create`.
  ChannelRecord* find(const ChannelFacts& facts, bool create);
  void refresh(ChannelRecord& record, const ChannelFacts& facts);
  // What a channel showed before an event: its own status and call, and whether it was in no call
  // yet (just created).
  struct Snapshot {
    std::string_view status;
    Call call;
    bool fresh = false;
  };
  static Snapshot snapshot(const ChannelRecord& record);
  // Gives the records of `fresh`, in their order of changes, the place they take in this table's
  // order (see Replace).
  void takeOrder(std::vector<ChannelRecord*>& fresh);
  // After an event: true when the channel's status or call changed (the devices to derive
  // again), moving the channel's place in the order of changes when its status did.
  bool touch(ChannelRecord& record, const Snapshot& before);

  std::map<std::string, ChannelRecord, std::less<>> channels_;
  std::uint64_t clock_ = 0;
};

}  // namespace telquist::domain
