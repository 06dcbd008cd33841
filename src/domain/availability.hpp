#pragma once
// Whether a device can be reached at all, beside what it is doing: from the PBX's qualifying of
// its contacts, its peer status, its device state and its endpoint list.

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/event_map.hpp"
#include "json/writer.hpp"

namespace telquist::domain {

// Why a device is available or not: the documented set, nothing else.
inline constexpr std::string_view kReasonReachable = "reachable";        // a contact answers
inline constexpr std::string_view kReasonUnqualified = "unqualified";    // a contact never asked
inline constexpr std::string_view kReasonUnreachable = "unreachable";    // no contact answers
inline constexpr std::string_view kReasonUnregistered = "unregistered";  // no contact at all
inline constexpr std::string_view kReasonUnknown = "unknown";  // the PBX knows no such endpoint

// The events availability is read from.
inline constexpr std::string_view kEventContactStatus = "ContactStatus";
inline constexpr std::string_view kEventPeerStatus = "PeerStatus";

struct Availability {
  bool Available = false;
  std::string_view Reason = kReasonUnknown;  // one of the reasons above

  friend bool operator==(const Availability&, const Availability&) = default;
};

// A device's availability as published: since when it has been available, or not (a new reason
// alone does not move it).
struct DeviceAvailability {
  std::string PhoneNumber;
  Availability Now;
  std::chrono::system_clock::time_point Since;

  friend bool operator==(const DeviceAvailability&, const DeviceAvailability&) = default;
};

// {"phone_number": ..., "available": ..., "reason": ..., "since": RFC 3339 UTC, milliseconds}.
void WriteJSON(json::Writer& writer, const DeviceAvailability& availability);

// "2026-12-15T02:51:24.279Z".
std::string UtcText(std::chrono::system_clock::time_point time);

// One thing the PBX said of a device's reachability.
struct ReachReport {
  enum class Kind {
    kContact,      // ContactStatus: one contact's qualify result, or its coming and going
    kPeer,         // PeerStatus: the endpoint as a whole
    kDeviceState,  // DeviceStateChange: UNAVAILABLE, INVALID, or any state of a device in use
    kListed,       // one endpoint of the PJSIPShowEndpoints answer
  };

  Kind Of = Kind::kContact;
  // The device's phone number: the endpoint's name.
  std::string Device;
  // kContact: the contact's URI; kListed: every contact's URI.
  std::vector<std::string> Contacts;
  // The status or state as the PBX wrote it.
  std::string State;

  friend bool operator==(const ReachReport&, const ReachReport&) = default;
};

// A ContactStatus, PeerStatus or DeviceStateChange as a report; none (and no error) for an event
// about no PJSIP endpoint, and for a device state that says nothing of reachability (UNKNOWN).
std::expected<std::optional<ReachReport>, core::Error> NewReachReport(const core::EventMap& event);

// An EndpointList event of the PJSIPShowEndpoints answer; none for any other message.
std::optional<ReachReport> ListedEndpoint(const core::EventMap& event);

// What the PBX has said of one device's contacts, and what follows for the device. The last word
// wins: the peer status and the device state speak for the whole endpoint, a contact's status for
// that contact, and the device is available while one contact is.
class DeviceReach {
 public:
  void Apply(const ReachReport& report);
  // The PBX's endpoint list does not name the device.
  void Unlisted();
  // None until the PBX has said anything of the device.
  std::optional<Availability> Now() const { return now_; }

 private:
  enum class Contact { kReachable, kUnqualified, kUnreachable, kUnknown };

  Availability fromContacts() const;
  void applyContact(const ReachReport& report);
  void applyDeviceState(std::string_view state);
  void applyListed(const ReachReport& report);

  std::map<std::string, Contact, std::less<>> contacts_;
  std::optional<Availability> now_;
};

}  // namespace telquist::domain
