/*
 * Tracks the simulated PBX's devices and live channels, and makes the names and identifiers that
 * its events carry. A channel is built by Open or OpenLocal and returned by value; Register then
 * lists its address, and Close must remove that address before the channel moves or dies. Ringing
 * and busy counts move separately through Adjust, which folds them into one state per device.
 * Reachability lies over those counts and hides them without stopping them.
 */
#include "switchboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace telquist::pbxsim {

namespace {

// Both counts matter together: 1 ringing and 2 busy give RINGINUSE, while 0 and 2 give INUSE.
std::string_view Aggregate(int ringing, int busy) {
  if (ringing > 0) return busy > 0 ? "RINGINUSE" : "RINGING";
  return busy > 0 ? "INUSE" : "NOT_INUSE";
}

}  // namespace

std::string_view StateDesc(int state) {
  switch (state) {
    case kStateDown:
      return "Down";
    case kStateRing:
      return "Ring";
    case kStateRinging:
      return "Ringing";
    case kStateUp:
      return "Up";
    default:
      return "Unknown";
  }
}

// The prefix goes before every header name, so "Dest" turns "Channel" into "DestChannel" and one
// event can describe two channels.
void AddChannel(Block& block, const Channel& channel, std::string_view prefix) {
  const auto key = [&](std::string_view name) { return fmt::format("{}{}", prefix, name); };
  block.Add(key("Channel"), channel.name)
      .Add(key("ChannelState"), std::to_string(channel.state))
      .Add(key("ChannelStateDesc"), StateDesc(channel.state))
      .Add(key("CallerIDNum"), channel.callerNum)
      .Add(key("CallerIDName"), channel.callerName)
      .Add(key("ConnectedLineNum"), channel.connectedNum)
      .Add(key("ConnectedLineName"), channel.connectedName)
      .Add(key("Language"), "en")
      .Add(key("AccountCode"), "")
      .Add(key("Context"), "internal")
      .Add(key("Exten"), channel.exten)
      .Add(key("Priority"), "1")
      .Add(key("Uniqueid"), channel.uniqueid)
      .Add(key("Linkedid"), channel.linkedid);
}

// A state not listed here, NOT_INUSE among them, reads as "Not in use".
std::string_view DeviceStateText(std::string_view state) {
  if (state == "UNAVAILABLE") return "Unavailable";
  if (state == "INUSE") return "In use";
  if (state == "RINGING") return "Ringing";
  if (state == "RINGINUSE") return "Ring+Inuse";
  return "Not in use";
}

Switchboard::Switchboard(std::vector<Endpoint> endpoints)
    : endpoints_(std::move(endpoints)),
      random_(std::random_device{}()),
      started_(std::chrono::steady_clock::now()) {}

// The pointer leads into endpoints_, which no method changes after construction, so it stays valid
// as long as the switchboard does.
const Endpoint* Switchboard::Find(std::string_view number) const {
  const auto it = std::find_if(endpoints_.begin(), endpoints_.end(),
                               [&](const Endpoint& e) { return e.number == number; });
  return it == endpoints_.end() ? nullptr : &*it;
}

Channel Switchboard::Open(const Endpoint& endpoint) {
  Channel channel;
  channel.device = endpoint.number;
  channel.callerNum = endpoint.number;
  channel.callerName = endpoint.name;
  Stamp(channel, fmt::format("PJSIP/{}", endpoint.number));
  return channel;
}

// One number serves both identifiers, in hexadecimal in the name and in decimal in the Uniqueid:
// 10 gives "-0000000a" and ".10". A Linkedid set beforehand is kept, which lets a later channel
// stay tied to an earlier one.
void Switchboard::Stamp(Channel& channel, std::string_view technology) {
  const unsigned n = sequence_++;
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  channel.name = fmt::format("{}-{:08x}", technology, n);
  channel.uniqueid = fmt::format("{}.{}", epoch, n);
  if (channel.linkedid.empty()) channel.linkedid = channel.uniqueid;
  channel.created = std::chrono::steady_clock::now();
}

std::pair<Channel, Channel> Switchboard::OpenLocal(std::string_view exten) {
  const unsigned local = locals_++;
  std::pair<Channel, Channel> halves;
  int half = 1;
  for (Channel* channel : {&halves.first, &halves.second}) {
    channel->callerNum = "<unknown>";
    channel->callerName = "<unknown>";
    Stamp(*channel, "Local");
    // Replaces the name Stamp has just given: the halves share one number from locals_ and differ
    // in ";1" and ";2", yet each keeps its own Uniqueid.
    channel->name = fmt::format("Local/{}@internal-{:08x};{}", exten, local, half++);
  }
  return halves;
}

void Switchboard::Register(const Channel* channel) {
  channels_.push_back(channel);
}

// Closing a channel that is not listed does nothing, so a call that outlives Reset can still close
// its channels.
void Switchboard::Close(const Channel* channel) {
  std::erase(channels_, channel);
}

// The counters and the start time stay as they are, so identifiers do not begin again from zero.
void Switchboard::Reset() {
  channels_.clear();
  counts_.clear();
}

int Switchboard::ActiveChannels(std::string_view number) const {
  return static_cast<int>(std::count_if(channels_.begin(), channels_.end(),
                                        [&](const Channel* c) { return c->device == number; }));
}

// A phone that answers moves by -1 ringing and +1 busy in one call, so RINGING becomes INUSE with
// no state between; a second busy channel leaves INUSE and returns nothing. Counts stop at zero,
// so a late decrement after Reset cannot make them negative. They also move while the device is
// unreachable, so DeviceState is right once it returns.
std::optional<std::string> Switchboard::Adjust(const std::string& number, int ringing, int busy) {
  Counts& counts = counts_[number];
  const std::string_view before = Aggregate(counts.ringing, counts.busy);
  counts.ringing = std::max(0, counts.ringing + ringing);
  counts.busy = std::max(0, counts.busy + busy);
  const std::string_view after = Aggregate(counts.ringing, counts.busy);
  if (after == before || !Reachable(number)) return std::nullopt;
  return std::string(after);
}

std::string_view Switchboard::DeviceState(std::string_view number) const {
  if (!Reachable(number)) return "UNAVAILABLE";
  const auto it = counts_.find(number);
  return it == counts_.end() ? "NOT_INUSE" : Aggregate(it->second.ringing, it->second.busy);
}

bool Switchboard::Reachable(std::string_view number) const {
  return !unreachable_.contains(number);
}

// Only unreachable numbers are stored, so an endpoint counts as reachable until told otherwise.
bool Switchboard::SetReachable(std::string_view number, bool reachable) {
  if (reachable) {
    const auto it = unreachable_.find(number);
    if (it == unreachable_.end()) return false;
    unreachable_.erase(it);
    return true;
  }
  return unreachable_.emplace(number).second;
}

std::string Switchboard::ContactOf(const Endpoint& endpoint) const {
  const auto it = std::find_if(endpoints_.begin(), endpoints_.end(),
                               [&](const Endpoint& e) { return e.number == endpoint.number; });
  const auto index = static_cast<std::size_t>(it - endpoints_.begin());
  // The port follows the endpoint's place in the list: the third one gets 5073.
  return fmt::format("sip:{}@127.0.0.1:{}", endpoint.number, 5071 + index);
}

std::string Switchboard::NewUuid() {
  const std::uint64_t a = random_();
  const std::uint64_t b = random_();
  // The fixed 4 and the two top bits set through 0x8000 mark a random (version 4) UUID; the mask
  // 0x3fff keeps random bits out of those two.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

std::string Switchboard::NewCallId() {
  return fmt::format("1-{}@127.0.0.1", 10000 + random_() % 90000);
}

// Measured on the steady clock, so a change of the system time does not affect it.
std::int64_t Switchboard::Uptime() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          started_)
      .count();
}

}  // namespace telquist::pbxsim
