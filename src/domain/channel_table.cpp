/*
 * Keeps one record per channel, keyed by Uniqueid, and derives each device's status and calls from
 * them. An event method finds the record, takes a snapshot, applies the facts and compares: the
 * device is returned when its status or call differs or the channel is new to calls. FromList
 * builds a table from a channel listing, and Replace adopts such a table, whole or for some
 * devices. Status picks one status per device, breaking ties by Changed, a stamp drawn from the
 * table's counter clock_.
 */
#include "domain/channel_table.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include "domain/event_field.hpp"

namespace telquist::domain {

namespace {

constexpr std::string_view kPrefix = "PJSIP/";
constexpr std::string_view kUnknown = "<unknown>";
constexpr int kStateRinging = 5;
constexpr int kStateUp = 6;

// Turns the PBX's placeholder into an empty string, so that the emptiness checks further down fall
// back to another number.
std::string Known(std::string value) {
  if (value == kUnknown) value.clear();
  return value;
}

// "1797302732.12" as (1797302732, 12); what does not read as such sorts after, as text.
std::tuple<bool, std::uint64_t, std::uint64_t, std::string_view> CreationKey(std::string_view id) {
  std::uint64_t time = 0;
  std::uint64_t sequence = 0;
  const char* end = id.data() + id.size();
  // from_chars reads the range [data, end): no terminator is needed.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
  auto [dot, timeError] = std::from_chars(id.data(), end, time);
  // Digits, a dot and digits must fill the whole id; "12.5x" or "abc" gets true as its first
  // element and so sorts after every well-formed id.
  if (timeError != std::errc() || dot == end || *dot != '.') return {true, 0, 0, id};
  auto [last, sequenceError] = std::from_chars(dot + 1, end, sequence);
  if (sequenceError != std::errc() || last != end) return {true, 0, 0, id};
  // Comparing numbers puts "5.9" before "5.10", which text order would reverse. The id comes last
  // to settle equal numbers, such as "5.1" and "5.01".
  return {false, time, sequence, id};
}

bool CreatedBefore(std::string_view a, std::string_view b) {
  return CreationKey(a) < CreationKey(b);
}

bool IsDialingApplication(std::string_view application) {
  return application == "Dial" || application == "Queue";
}

// Any name that begins with AppDial counts, so "AppDial2" does too.
bool IsDialledApplication(std::string_view application) {
  return application.starts_with("AppDial") || application == "AppQueue";
}

// What a caller dialled, as its call names it: the phone it rings, or whatever the PBX calls
// another kind of channel.
std::string DialedNumber(const ChannelFacts& dest) {
  std::string device = DeviceOfChannel(dest.Channel);
  return device.empty() ? dest.CallerIDNum : device;
}

}  // namespace

// The prefix goes before each field name, so one event can describe two channels: with "Dest", the
// name is read from "DestChannel".
ChannelFacts ReadChannelFacts(const core::EventMap& event, std::string_view prefix) {
  const auto field = [&](std::string_view name) {
    std::string key(prefix);
    key += name;
    return EventField(event, key);
  };
  ChannelFacts facts;
  facts.Channel = field("Channel");
  facts.Uniqueid = field("Uniqueid");
  facts.Linkedid = field("Linkedid");
  const std::string state = field("ChannelState");
  int value = 0;
  const auto [end, error] = std::from_chars(state.data(), state.data() + state.size(), value);
  // Only a text that is a number to its end sets the state: "6" gives 6, while "" or "6x" leaves
  // it unset, and refresh then keeps the state known before.
  if (!state.empty() && error == std::errc() && end == state.data() + state.size()) {
    facts.State = value;
  }
  facts.CallerIDNum = Known(field("CallerIDNum"));
  facts.ConnectedLineNum = Known(field("ConnectedLineNum"));
  return facts;
}

std::string DeviceOfChannel(std::string_view channel) {
  if (!channel.starts_with(kPrefix)) return {};
  channel.remove_prefix(kPrefix.size());
  // The last dash ends the device name, so a name may hold dashes itself:
  // "PJSIP/my-phone-0000001a" gives "my-phone".
  const std::size_t dash = channel.rfind('-');
  if (dash == std::string_view::npos) return {};
  return std::string(channel.substr(0, dash));
}

// The caller number stands in only when the channel has no name. A named channel of another
// technology gives an empty device, and find then makes no record for it.
std::string DeviceOf(const ChannelFacts& facts) {
  return facts.Channel.empty() ? facts.CallerIDNum : DeviceOfChannel(facts.Channel);
}

std::string_view ChannelStatus(const ChannelRecord& channel) {
  // Read in the order the rule is written: two branches give TALKING, two RINGING, for
  // different reasons.
  if (!channel.Bridge.empty()) return kStatusTalking;  // NOLINT(bugprone-branch-clone)
  if (channel.State == kStateRinging) return kStatusRinging;
  if (channel.Dialing) return kStatusDialing;
  if (channel.Connected) return kStatusTalking;
  // Answered, and joined to its caller a moment later: its call starts with the bridge.
  if (channel.Called && channel.State == kStateUp) return kStatusRinging;
  // A dialled channel that has not begun to ring, with a state other than 5 or 6, ends up here.
  return kStatusIdle;
}

Call ChannelCall(const ChannelRecord& channel) {
  // A channel is the calling side when it has dialled, or when nobody dialled it and its Linkedid
  // is its own id, which makes it the one its group is named after.
  const bool calling = channel.Calling || (!channel.Called && channel.Uniqueid == channel.Linkedid);
  // While a dial is under way the number dialled names the other side; once connected, the PBX's
  // connected line does (it follows transfers and pickups).
  const std::string& first = channel.Dialing ? channel.DialedNum : channel.ConnectedLineNum;
  const std::string& second = channel.Dialing ? channel.ConnectedLineNum : channel.DialedNum;
  const std::string& peer = !first.empty() ? first : second;
  // The calling side goes into the second field, and the pair is turned round between the two
  // cases: for device 101 and peer 102, a calling channel gives 101 and {102, 101}, a called one
  // gives 102 and {101, 102}.
  if (calling) return Call{channel.Uniqueid, channel.Device, {peer, channel.Device}};
  return Call{channel.Uniqueid, peer, {channel.Device, peer}};
}

ChannelRecord* ChannelTable::find(const ChannelFacts& facts, bool create) {
  if (facts.Uniqueid.empty()) return nullptr;
  if (const auto it = channels_.find(facts.Uniqueid); it != channels_.end()) return &it->second;
  if (!create) return nullptr;
  std::string device = DeviceOf(facts);
  // Checked before anything is inserted, so a channel without a device leaves no half-filled
  // record behind.
  if (device.empty()) return nullptr;
  ChannelRecord& record = channels_[facts.Uniqueid];
  record.Device = std::move(device);
  record.Uniqueid = facts.Uniqueid;
  record.Linkedid = facts.Linkedid;
  return &record;
}

// An empty or unset fact means the event did not say, so the known value stays. The device is
// fixed when the record is made.
void ChannelTable::refresh(ChannelRecord& record, const ChannelFacts& facts) {
  if (!facts.Linkedid.empty()) record.Linkedid = facts.Linkedid;
  if (facts.State) record.State = *facts.State;
  if (!facts.ConnectedLineNum.empty()) record.ConnectedLineNum = facts.ConnectedLineNum;
}

// Must be taken before refresh or any flag changes. The last field is true for a record that has
// neither dialled, been dialled nor been bridged, which includes one that find has just made;
// callers use it to report a new channel even if status and call look the same.
ChannelTable::Snapshot ChannelTable::snapshot(const ChannelRecord& record) {
  return {ChannelStatus(record), ChannelCall(record),
          !record.Calling && !record.Called && !record.Connected};
}

bool ChannelTable::touch(ChannelRecord& record, const Snapshot& before) {
  const std::string_view status = ChannelStatus(record);
  if (status != before.status) {
    // Only a change of status moves the stamp. A changed call alone is reported but does not
    // affect which channel wins in Status.
    record.Changed = ++clock_;
    return true;
  }
  return ChannelCall(record) != before.call;
}

std::vector<std::string> ChannelTable::DialBegin(const ChannelFacts& caller,
                                                 const ChannelFacts& dest) {
  std::vector<std::string> touched;
  if (ChannelRecord* record = find(caller, true)) {
    const Snapshot before = snapshot(*record);
    refresh(*record, caller);
    // While several phones are dialled at once, the first number stays: dialling 102 and then 103
    // keeps 102. Once a bridge has cleared Dialing, the next dial puts in its own number.
    if (!record->Dialing || record->DialedNum.empty()) record->DialedNum = DialedNumber(dest);
    record->Calling = true;
    record->Dialing = true;
    // touch must stand left of the ||, because it also stamps Changed, and a true fresh flag would
    // skip it.
    if (touch(*record, before) || before.fresh) touched.push_back(record->Device);
  }
  if (ChannelRecord* record = find(dest, true)) {
    const Snapshot before = snapshot(*record);
    refresh(*record, dest);
    // Without this, a dialled channel whose event names no connected line would have no peer in
    // its call.
    if (record->ConnectedLineNum.empty()) record->ConnectedLineNum = caller.CallerIDNum;
    record->Called = true;
    if (touch(*record, before) || before.fresh) touched.push_back(record->Device);
  }
  // A device with a channel on both sides can appear twice.
  return touched;
}

std::vector<std::string> ChannelTable::DialEnd(const ChannelFacts& caller, const ChannelFacts& dest,
                                               std::string_view dialStatus) {
  std::vector<std::string> touched = Update(caller);
  // Update makes no records, so this still tells whether the dialled channel was known before the
  // event.
  const bool known = channels_.contains(dest.Uniqueid);
  if (known) {
    for (std::string& device : Update(dest))
      touched.push_back(std::move(device));
    return touched;
  }
  // A channel that answers a dial it was not dialled by has picked the call up: it joins the
  // caller's call, answered.
  if (dialStatus != "ANSWER") return touched;
  ChannelRecord* record = find(dest, true);
  if (record == nullptr) return touched;
  refresh(*record, dest);
  // The caller's own record goes first, as Update has just refreshed it; the event's Linkedid
  // serves only when the table does not hold the caller.
  if (const auto it = channels_.find(caller.Uniqueid); it != channels_.end()) {
    record->Linkedid = it->second.Linkedid;
  } else if (!caller.Linkedid.empty()) {
    record->Linkedid = caller.Linkedid;
  }
  record->Called = true;
  record->Connected = true;
  // Stamped without a snapshot, since the record is new and its device is reported in any case.
  record->Changed = ++clock_;
  touched.push_back(record->Device);
  return touched;
}

std::vector<std::string> ChannelTable::BridgeEnter(const ChannelFacts& channel,
                                                   std::string_view bridge) {
  ChannelRecord* record = find(channel, true);
  if (record == nullptr) return {};
  const Snapshot before = snapshot(*record);
  refresh(*record, channel);
  record->Bridge = bridge;
  record->Connected = true;
  // From here on ChannelCall prefers the connected line to the number dialled.
  record->Dialing = false;
  if (!touch(*record, before) && !before.fresh) return {};
  return {record->Device};
}

std::vector<std::string> ChannelTable::BridgeLeave(const ChannelFacts& channel) {
  ChannelRecord* record = find(channel, false);
  if (record == nullptr) return {};
  const Snapshot before = snapshot(*record);
  refresh(*record, channel);
  // Connected stays set, so an answered channel in state 6 that is between two bridges still
  // counts as TALKING.
  record->Bridge.clear();
  if (!touch(*record, before)) return {};
  return {record->Device};
}

std::vector<std::string> ChannelTable::Hangup(const ChannelFacts& channel) {
  const auto it = channels_.find(channel.Uniqueid);
  if (it == channels_.end()) return {};
  // Taken out before the erase destroys the record that holds it.
  std::string device = std::move(it->second.Device);
  channels_.erase(it);
  return {std::move(device)};
}

std::vector<std::string> ChannelTable::Update(const ChannelFacts& channel) {
  ChannelRecord* record = find(channel, false);
  if (record == nullptr) return {};
  const Snapshot before = snapshot(*record);
  refresh(*record, channel);
  if (!touch(*record, before)) return {};
  return {record->Device};
}

ChannelTable ChannelTable::FromList(const std::vector<core::EventMap>& channels) {
  struct Listed {
    ChannelFacts facts;
    std::string application;
    std::string bridge;
  };
  std::vector<Listed> listed;
  listed.reserve(channels.size());
  for (const core::EventMap& channel : channels) {
    listed.push_back({ReadChannelFacts(channel), EventField(channel, "Application"),
                      EventField(channel, "BridgeId")});
  }
  // Oldest first: this order decides which dialled channel names the other side below, and the
  // order of the stamps.
  std::ranges::sort(listed, [](const Listed& a, const Listed& b) {
    return CreatedBefore(a.facts.Uniqueid, b.facts.Uniqueid);
  });

  ChannelTable table;
  for (const Listed& entry : listed) {
    const ChannelFacts& facts = entry.facts;
    const bool calling = IsDialingApplication(entry.application);
    const bool called = IsDialledApplication(entry.application);
    const bool bridged = !entry.bridge.empty();
    // Channels that are in no call yet (a caller still in the dialplan before its dial, a phone
    // in a menu) have no status: the events would have given them none either.
    if (!(bridged || calling || called || facts.State == kStateRinging)) continue;
    // Unlike find, this does not fall back to the caller number: a listed channel needs a PJSIP
    // name to be taken in.
    const std::string device = DeviceOfChannel(facts.Channel);
    if (device.empty() || facts.Uniqueid.empty()) continue;
    ChannelRecord& record = table.channels_[facts.Uniqueid];
    record.Device = device;
    record.Uniqueid = facts.Uniqueid;
    record.Linkedid = facts.Linkedid;
    // A missing state becomes 0, which is neither ringing nor up.
    record.State = facts.State.value_or(0);
    record.Bridge = entry.bridge;
    record.ConnectedLineNum = facts.ConnectedLineNum;
    record.Calling = calling;
    record.Called = called;
    // A caller already in a bridge is past its dial, so it starts as connected instead.
    record.Dialing = calling && !bridged;
    record.Connected = bridged;
    record.Changed = ++table.clock_;
    if (!calling) continue;
    // The first channel its dial created names the other side until one answers.
    for (const Listed& other : listed) {
      if (IsDialledApplication(other.application) && other.bridge.empty() &&
          other.facts.Linkedid == facts.Linkedid && &other != &entry) {
        record.DialedNum = DialedNumber(other.facts);
        break;
      }
    }
  }
  return table;
}

// Carries history from this table into the fresh records, so it must run while channels_ still
// holds the old ones. Sorting by the fresh stamps first makes newly given stamps follow the same
// order.
void ChannelTable::takeOrder(std::vector<ChannelRecord*>& fresh) {
  std::ranges::sort(fresh, [](const ChannelRecord* a, const ChannelRecord* b) {
    return a->Changed < b->Changed;
  });
  for (ChannelRecord* record : fresh) {
    const auto old = channels_.find(record->Uniqueid);
    if (old == channels_.end()) {
      record->Changed = ++clock_;
      continue;
    }
    // A listing gives no dialled number once the dialled channel is in a bridge, so the one learnt
    // earlier is kept.
    if (record->DialedNum.empty()) record->DialedNum = old->second.DialedNum;
    // With an old stamp of 4 and the clock at 9, a channel that is still TALKING keeps 4, while
    // one whose status differs gets 10. A refresh alone thus does not make a channel look recently
    // changed.
    record->Changed =
        ChannelStatus(old->second) == ChannelStatus(*record) ? old->second.Changed : ++clock_;
  }
}

void ChannelTable::Replace(ChannelTable fresh) {
  std::vector<ChannelRecord*> order;
  order.reserve(fresh.channels_.size());
  for (auto& [uniqueid, record] : fresh.channels_)
    order.push_back(&record);
  // Has to come before the move below, which discards the old records it compares with.
  takeOrder(order);
  channels_ = std::move(fresh.channels_);
}

void ChannelTable::Replace(const ChannelTable& fresh, const std::vector<std::string>& devices) {
  const auto named = [&devices](const ChannelRecord& record) {
    return std::ranges::find(devices, record.Device) != devices.end();
  };
  std::vector<ChannelRecord> taken;
  for (const auto& [uniqueid, record] : fresh.channels_) {
    if (named(record)) taken.push_back(record);
  }
  // Pointers are collected only now that `taken` is complete, since a growing vector would move
  // its records and leave them dangling.
  std::vector<ChannelRecord*> order;
  order.reserve(taken.size());
  for (ChannelRecord& record : taken)
    order.push_back(&record);
  takeOrder(order);
  // Removes all old channels of the named devices, so those absent from the fresh table disappear;
  // other devices keep theirs.
  std::erase_if(channels_, [&named](const auto& entry) { return named(entry.second); });
  for (ChannelRecord& record : taken) {
    // A copy, so the record goes into the map with its own Uniqueid intact.
    std::string uniqueid = record.Uniqueid;
    channels_.insert_or_assign(std::move(uniqueid), std::move(record));
  }
}

namespace {

int Strength(std::string_view status) {
  if (status == kStatusRinging) return 1;
  if (status == kStatusIdle) return 0;
  return 2;  // DIALING and TALKING: what the device's user does
}

}  // namespace

DeviceStatus ChannelTable::Status(const std::string& device) const {
  DeviceStatus status{device, std::string(kStatusIdle), {}};
  std::vector<const ChannelRecord*> own;
  for (const auto& [uniqueid, record] : channels_) {
    if (record.Device == device) own.push_back(&record);
  }
  // Lists the device's calls oldest first, whatever the order of the map.
  std::ranges::sort(own, [](const ChannelRecord* a, const ChannelRecord* b) {
    return CreatedBefore(a->Uniqueid, b->Uniqueid);
  });
  std::string_view best = kStatusIdle;
  std::uint64_t bestChanged = 0;
  for (const ChannelRecord* record : own) {
    status.Calls.push_back(ChannelCall(*record));
    const std::string_view mine = ChannelStatus(*record);
    // Dialing out and talking outrank a call ringing in; between those, the last change wins.
    if (Strength(mine) > Strength(best) ||
        (Strength(mine) == 2 && Strength(best) == 2 && record->Changed > bestChanged)) {
      best = mine;
      // Matters only between two channels of strength 2: DIALING stamped 3 gives way to TALKING
      // stamped 5, but not the other way round.
      bestChanged = record->Changed;
    }
  }
  status.Status = std::string(best);
  return status;
}

std::map<std::string, DeviceStatus, std::less<>> ChannelTable::Statuses() const {
  std::map<std::string, DeviceStatus, std::less<>> statuses;
  for (const auto& [uniqueid, record] : channels_) {
    // Computed once per device, however many channels it has. A device without channels gets no
    // entry, whereas Status answers IDLE for it.
    if (!statuses.contains(record.Device)) statuses.emplace(record.Device, Status(record.Device));
  }
  return statuses;
}

}  // namespace telquist::domain
