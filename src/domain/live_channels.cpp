#include "domain/live_channels.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "domain/event_field.hpp"

namespace telquist::domain {

namespace {

constexpr std::string_view kPrefix = "PJSIP/";
constexpr std::string_view kStateRinging = "5";
constexpr std::string_view kStateUp = "6";

// "PJSIP/101-00000002" -> "101"; empty for any other technology or shape.
std::string NumberOf(std::string_view channel) {
  if (!channel.starts_with(kPrefix)) return {};
  channel.remove_prefix(kPrefix.size());
  const std::size_t dash = channel.rfind('-');
  if (dash == std::string_view::npos) return {};
  return std::string(channel.substr(0, dash));
}

int Strength(std::string_view status) {
  if (status == kStatusTalking) return 3;
  if (status == kStatusRinging) return 2;
  if (status == kStatusDialing) return 1;
  return 0;
}

// "1797302732.12" as (1797302732, 12); what does not read as such sorts after, as text.
struct CreationOrder {
  bool operator()(const Call& a, const Call& b) const { return key(a.ID) < key(b.ID); }

  static std::tuple<bool, std::uint64_t, std::uint64_t, std::string_view> key(std::string_view id) {
    std::uint64_t time = 0;
    std::uint64_t sequence = 0;
    const char* end = id.data() + id.size();
    // from_chars reads the range [data, end): no terminator is needed.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    auto [dot, timeError] = std::from_chars(id.data(), end, time);
    if (timeError != std::errc() || dot == end || *dot != '.') return {true, 0, 0, id};
    auto [last, sequenceError] = std::from_chars(dot + 1, end, sequence);
    if (sequenceError != std::errc() || last != end) return {true, 0, 0, id};
    return {false, time, sequence, id};
  }
};

}  // namespace

RebuiltStatuses RebuildStatuses(const std::vector<core::EventMap>& channels) {
  RebuiltStatuses statuses;
  for (const core::EventMap& channel : channels) {
    const std::string number = NumberOf(EventField(channel, "Channel"));
    if (number.empty()) continue;
    const std::string uniqueid = EventField(channel, "Uniqueid");
    const std::string other = EventField(channel, "ConnectedLineNum");
    const bool calling = !uniqueid.empty() && uniqueid == EventField(channel, "Linkedid");
    const bool bridged = !EventField(channel, "BridgeId").empty();
    const std::string state = EventField(channel, "ChannelState");

    std::string_view status = kStatusIdle;
    // Read in the order the rule is written: two branches give TALKING for different reasons.
    if (bridged) {  // NOLINT(bugprone-branch-clone)
      status = kStatusTalking;
    } else if (calling) {
      status = kStatusDialing;
    } else if (state == kStateRinging) {
      status = kStatusRinging;
    } else if (state == kStateUp) {
      status = kStatusTalking;
    }

    auto [entry, added] =
        statuses.try_emplace(number, DeviceStatus{number, std::string(kStatusIdle), {}});
    DeviceStatus& device = entry->second;
    if (Strength(status) > Strength(device.Status)) device.Status = std::string(status);
    Call call{
        uniqueid, calling ? number : other, {calling ? other : number, calling ? number : other}};
    if (std::ranges::find(device.Calls, call) == device.Calls.end()) {
      device.Calls.push_back(std::move(call));
    }
  }
  // A channel's Uniqueid is its own, so no two calls of a device sort as equal.
  for (auto& [number, device] : statuses)
    std::ranges::sort(device.Calls, CreationOrder{});
  return statuses;
}

}  // namespace telquist::domain
