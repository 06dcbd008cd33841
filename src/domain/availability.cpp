#include "domain/availability.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "domain/event_field.hpp"

namespace telquist::domain {
namespace {

constexpr std::string_view kPrefix = "PJSIP/";

// A device state that is no answer about reachability: the PBX could not tell.
bool SaysNothing(std::string_view state) {
  return state.empty() || state == "UNKNOWN";
}

// "103/sip:103@127.0.0.1:5073," : each contact as AOR/URI, each followed by a comma.
std::vector<std::string> ListedContacts(std::string_view text) {
  std::vector<std::string> contacts;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto slash = entry.find('/');
    if (slash != std::string_view::npos) entry.remove_prefix(slash + 1);
    if (!entry.empty()) contacts.emplace_back(entry);
  }
  return contacts;
}

}  // namespace

void WriteJSON(json::Writer& writer, const DeviceAvailability& availability) {
  writer.BeginObject()
      .Key("phone_number")
      .String(availability.PhoneNumber)
      .Key("available")
      .Bool(availability.Now.Available)
      .Key("reason")
      .String(availability.Now.Reason)
      .Key("since")
      .String(UtcText(availability.Since))
      .EndObject();
}

std::string UtcText(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time - seconds).count();
  return fmt::format("{:%FT%T}.{:03}Z", seconds, millis);
}

std::expected<std::optional<ReachReport>, core::Error> NewReachReport(const core::EventMap& event) {
  const std::string name = EventField(event, "Event");
  ReachReport report;
  if (name == kEventContactStatus) {
    report.Of = ReachReport::Kind::kContact;
    report.Device = EventField(event, "EndpointName");
    report.State = EventField(event, "ContactStatus");
    report.Contacts.push_back(EventField(event, "URI"));
    if (report.Device.empty()) return std::unexpected(core::Error("no EndpointName"));
    return report;
  }
  std::string device;
  if (name == kEventPeerStatus) {
    if (EventField(event, "ChannelType") != "PJSIP" && !EventField(event, "ChannelType").empty()) {
      return std::optional<ReachReport>();
    }
    report.Of = ReachReport::Kind::kPeer;
    device = EventField(event, "Peer");
    report.State = EventField(event, "PeerStatus");
  } else if (name == "DeviceStateChange") {
    report.Of = ReachReport::Kind::kDeviceState;
    device = EventField(event, "Device");
    report.State = EventField(event, "State");
    if (SaysNothing(report.State)) return std::optional<ReachReport>();
  } else {
    return std::optional<ReachReport>();
  }
  if (!device.starts_with(kPrefix)) return std::optional<ReachReport>();
  report.Device = device.substr(kPrefix.size());
  return report;
}

std::optional<ReachReport> ListedEndpoint(const core::EventMap& event) {
  if (EventField(event, "Event") != "EndpointList") return std::nullopt;
  ReachReport report;
  report.Of = ReachReport::Kind::kListed;
  report.Device = EventField(event, "ObjectName");
  report.Contacts = ListedContacts(EventField(event, "Contacts"));
  report.State = EventField(event, "DeviceState");
  return report;
}

void DeviceReach::Apply(const ReachReport& report) {
  switch (report.Of) {
    case ReachReport::Kind::kContact:
      applyContact(report);
      break;
    case ReachReport::Kind::kPeer:
      // Any other peer status (a PBX's "Unknown") leaves the device as it was.
      if (report.State == "Reachable") now_ = {true, kReasonReachable};
      if (report.State == "Unreachable") now_ = {false, kReasonUnreachable};
      break;
    case ReachReport::Kind::kDeviceState:
      applyDeviceState(report.State);
      break;
    case ReachReport::Kind::kListed:
      applyListed(report);
      break;
  }
}

void DeviceReach::Unlisted() {
  contacts_.clear();
  now_ = {false, kReasonUnknown};
}

Availability DeviceReach::fromContacts() const {
  const auto any = [this](Contact state) {
    return std::ranges::any_of(contacts_,
                               [state](const auto& contact) { return contact.second == state; });
  };
  if (any(Contact::kReachable)) return {true, kReasonReachable};
  if (any(Contact::kUnqualified)) return {true, kReasonUnqualified};
  if (any(Contact::kUnreachable)) return {false, kReasonUnreachable};
  if (contacts_.empty()) return {false, kReasonUnregistered};
  // Contacts not yet qualified: the device is as it was until their first answer.
  return now_.value_or(Availability{false, kReasonUnknown});
}

void DeviceReach::applyContact(const ReachReport& report) {
  const std::string& uri = report.Contacts.front();
  const std::string_view state = report.State;
  if (state == "Reachable") {
    contacts_.insert_or_assign(uri, Contact::kReachable);
  } else if (state == "NonQualified") {
    contacts_.insert_or_assign(uri, Contact::kUnqualified);
  } else if (state == "Unreachable") {
    contacts_.insert_or_assign(uri, Contact::kUnreachable);
  } else if (state == "Removed") {
    contacts_.erase(uri);
  } else {
    // Created, Updated, Unknown: the contact is there, its answer still to come.
    contacts_.try_emplace(uri, Contact::kUnknown);
  }
  now_ = fromContacts();
}

// The PBX reports UNAVAILABLE when none of the endpoint's contacts can be reached, INVALID when it
// has no such endpoint; every other state belongs to a device that can be reached.
void DeviceReach::applyDeviceState(std::string_view state) {
  if (state == "INVALID") {
    now_ = {false, kReasonUnknown};
  } else if (state == "UNAVAILABLE") {
    if (!now_ || now_->Available) now_ = {false, kReasonUnreachable};
  } else if (!now_ || !now_->Available) {
    const Availability contacts = fromContacts();
    now_ = contacts.Available ? contacts : Availability{true, kReasonReachable};
  }
}

// The list gives each endpoint's device state and contacts, not each contact's qualify result: a
// reachable endpoint's contacts are taken as reachable, an unavailable one's as unreachable.
void DeviceReach::applyListed(const ReachReport& report) {
  const bool unavailable = report.State == "Unavailable";
  contacts_.clear();
  for (const std::string& uri : report.Contacts)
    contacts_.insert_or_assign(uri, unavailable ? Contact::kUnreachable : Contact::kReachable);
  if (report.State == "Invalid") {
    now_ = {false, kReasonUnknown};
  } else if (unavailable || contacts_.empty()) {
    now_ = {false, contacts_.empty() ? kReasonUnregistered : kReasonUnreachable};
  } else {
    now_ = {true, kReasonReachable};
  }
}

}  // namespace telquist::domain
