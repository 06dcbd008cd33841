#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telquist::board {

// The operation codes of what the service publishes, and of the request the board sends.
inline constexpr std::string_view kOpDeviceStatus = "EV_PBX_DEVICE_STATUS";
inline constexpr std::string_view kOpTopology = "EV_PBX_DEV_TOPOLOGY";
inline constexpr std::string_view kOpFullInfo = "EV_PBX_FULLINFO";
inline constexpr std::string_view kOpDeviceAvailability = "EV_PBX_DEVICE_AVAILABILITY";
inline constexpr std::string_view kOpRequestFullInfo = "REQ_PBX_GET_FULLINFO";

// Bodies above this are refused unread: the service's largest message, a snapshot, stays far
// below it for any real site.
inline constexpr std::size_t kMaxBodySize = 4 * 1024 * 1024;

struct CallRecord {
  std::string id;
  std::string initiator;
  std::vector<std::string> participants;  // the called device's number, then the caller's
};

struct StatusRecord {
  std::string phoneNumber;
  std::string status;
  std::vector<CallRecord> calls;
};

struct DeviceRecord {
  std::string phoneNumber;
  std::string fullname;
};

// Whether the PBX can reach the device at all, and why (reachable, unqualified, unreachable,
// unregistered, unknown).
struct AvailabilityRecord {
  std::string phoneNumber;
  bool available = true;
  std::string reason;
};

struct StatusMessage {
  StatusRecord status;
};
struct TopologyMessage {
  std::vector<DeviceRecord> devices;
};
struct FullInfoMessage {
  std::vector<DeviceRecord> devices;
  std::vector<StatusRecord> statuses;
};
struct AvailabilityMessage {
  AvailabilityRecord availability;
};
// A message of another kind on the same routing keys; counted, shown nowhere.
struct OtherMessage {};

using Content = std::variant<StatusMessage, TopologyMessage, FullInfoMessage, OtherMessage,
                             AvailabilityMessage>;

// One message as the board understands it: the site it came from (the routing key up to the
// instance number, "c.1.n.2.p.3.pbx.4") and what it says.
struct Message {
  std::string site;
  Content content;
};

// Reads one delivery: its routing key, its "opcode" header (empty when missing or not text) and
// its body. A message of a known kind whose routing key or body does not have the service's shape
// is an error (its text says why); nothing here trusts the input.
std::expected<Message, std::string> DecodeMessage(std::string_view routingKey,
                                                  std::string_view opcode, std::string_view body);

}  // namespace telquist::board
