#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/config/field.hpp"
#include "json/writer.hpp"

namespace telquist::domain {

// One entry of the phone book. PhoneNumber is the device's identity everywhere: the key of its
// status, the last segment of its routing key, and the number PBX events name it by.
struct Device {
  std::string PhoneNumber;
  std::string Fullname;
  std::string LocationID;
  std::string LocationType;
  std::string Type;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"phone-number", &Device::PhoneNumber},
                      core::config::ConfigField{"fullname", &Device::Fullname},
                      core::config::ConfigField{"location-id", &Device::LocationID},
                      core::config::ConfigField{"location-type", &Device::LocationType},
                      core::config::ConfigField{"type", &Device::Type}};
  }

  // The device as compact JSON and a newline.
  std::string String() const;

  friend bool operator==(const Device&, const Device&) = default;
};

// The site's location numbers; they only make up routing keys.
struct Location {
  std::int64_t Concession = 0;
  std::int64_t Network = 0;
  std::int64_t Plaza = 0;
  std::int64_t Instance = 0;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"concession", &Location::Concession},
                      core::config::ConfigField{"network", &Location::Network},
                      core::config::ConfigField{"plaza", &Location::Plaza},
                      core::config::ConfigField{"instance", &Location::Instance}};
  }

  friend bool operator==(const Location&, const Location&) = default;
};

inline constexpr std::string_view kStatusIdle = "IDLE";
inline constexpr std::string_view kStatusDialing = "DIALING";
inline constexpr std::string_view kStatusRinging = "RINGING";
inline constexpr std::string_view kStatusTalking = "TALKING";

// One call a device takes part in, named by the unique ID of the device's own channel in it.
struct Call {
  std::string ID;
  std::string Initiator;
  // The called device's number, then the calling device's.
  std::array<std::string, 2> Participants;

  friend bool operator==(const Call&, const Call&) = default;
};

// The live status of one device; Calls in the order they were added.
struct DeviceStatus {
  std::string PhoneNumber;
  std::string Status;
  std::vector<Call> Calls;

  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// Each record as one JSON object, members in declaration order, every member written.
void WriteJSON(json::Writer& writer, const Device& device);
void WriteJSON(json::Writer& writer, const Call& call);
void WriteJSON(json::Writer& writer, const DeviceStatus& status);

}  // namespace telquist::domain
