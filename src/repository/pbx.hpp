#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/delivery.hpp"
#include "base/error.hpp"
#include "base/out_message.hpp"
#include "core/channel.hpp"
#include "domain/availability.hpp"
#include "domain/bridge_enter.hpp"
#include "domain/channel_table.hpp"
#include "domain/channel_update.hpp"
#include "domain/device.hpp"
#include "domain/device_state_change.hpp"
#include "domain/dial_begin.hpp"
#include "domain/hangup.hpp"
#include "domain/live_channels.hpp"
#include "repository/availability.hpp"

namespace telquist::repository {

using OutgoingMessagePtr = std::shared_ptr<rabbitmqbroker::OutgoingMessage>;
using OutgoingChannelPtr = core::ChannelPtr<OutgoingMessagePtr>;
using DeliveryPtr = std::shared_ptr<const rabbitmqbroker::BrokerDelivery>;
// Phone number to status, in ascending byte order of the number.
using StatusTable = std::map<std::string, domain::DeviceStatus, std::less<>>;

// Phone numbers, looked up by any text.
using DeviceNames = std::set<std::string, std::less<>>;

// A device the self-check put right: its status as published before, and as corrected.
struct Correction {
  domain::DeviceStatus Was;
  domain::DeviceStatus Now;

  friend bool operator==(const Correction&, const Correction&) = default;
};

inline constexpr const char* kOpDeviceStatus = "EV_PBX_DEVICE_STATUS";
inline constexpr const char* kOpTopology = "EV_PBX_DEV_TOPOLOGY";
inline constexpr const char* kOpFullInfo = "EV_PBX_FULLINFO";
inline constexpr const char* kOpDeviceAvailability = "EV_PBX_DEVICE_AVAILABILITY";

inline constexpr const char* kErrSelfCall = "self-call event, ignore";
inline constexpr const char* kErrUnknownCaller = "unknown callerID";

// The phone book, the PBX's live channels of its phones, and the status of every device in it,
// derived from those channels (domain::ChannelTable). An event publishes the devices it concerns
// (the caller and the dialled phone of a dial, the phone of a hang-up, of a bridge entered, of a
// device state) and then, in phone-number order, every other device whose status or calls it
// changed. A phone that starts to ring is the one exception: the PBX reports it at once as a
// DeviceStateChange, which publishes it. Every message, and every report, leaves as an
// OutgoingMessage handed over the outgoing channel; a Process operation returns once the
// publisher has taken all of its messages.
//
// The Process operations take their record by reference: await them at once.
class PBXRepository {
 public:
  virtual ~PBXRepository() = default;

  // The phone book, in its order.
  virtual std::vector<domain::Device> Devices() const = 0;
  // The live status table: read it only while no Process operation runs.
  virtual const StatusTable& DevicesStatus() const = 0;
  virtual asio::awaitable<std::optional<core::Error>> ProcessBridgeEnter(
      const domain::BridgeEnter& event) = 0;
  virtual asio::awaitable<std::optional<core::Error>> ProcessChannelUpdate(
      const domain::ChannelUpdate& event) = 0;
  virtual asio::awaitable<std::optional<core::Error>> ProcessDeviceStateChange(
      const domain::DeviceStateChange& event) = 0;
  virtual asio::awaitable<std::optional<core::Error>> ProcessDialBegin(
      const domain::DialBegin& event) = 0;
  // A snapshot of devices and statuses, built once and sent as one message per origin, in their
  // order: each answers its request, or none (an empty origin, as after a login).
  virtual asio::awaitable<std::optional<core::Error>> ProcessFullInfo(
      std::vector<DeliveryPtr> origins) = 0;
  // One message, answering `origin` when a request asked for it.
  asio::awaitable<std::optional<core::Error>> ProcessFullInfo(DeliveryPtr origin) {
    std::vector<DeliveryPtr> one{std::move(origin)};
    co_return co_await ProcessFullInfo(std::move(one));
  }
  virtual asio::awaitable<std::optional<core::Error>> ProcessHangup(
      const domain::Hangup& event) = 0;
  // A heartbeat goes out in steps, so that the loop can handle events between them: the topology,
  // then one status per step in phone-number order, each as the table holds it at that step.
  //
  // The topology: the device list.
  virtual asio::awaitable<std::optional<core::Error>> ProcessTopology() = 0;
  // The status of the first phone number after `after` (of the first of all without one), and
  // that number. None when no status follows `after`, when no outgoing channel is set, or once it
  // has closed: the heartbeat is over.
  virtual asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatStatus(const std::optional<std::string>& after) = 0;
  // Takes the channels the PBX listed as the truth (domain::ChannelTable::FromList) and
  // publishes, in phone-number order, each device's status that this changed.
  virtual asio::awaitable<std::optional<core::Error>> ProcessRebuild(
      domain::ChannelTable channels) = 0;
  // The devices whose status or calls ProcessRebuild(answer) would change, in phone-number order;
  // nothing changes.
  virtual std::vector<std::string> Drift(const domain::ChannelTable& answer) const = 0;
  // The self-check's correction: each device of Drift(answer) that `left` does not name takes
  // `answer`'s channels of its own as the truth (every other device's channels stay as they are)
  // and its status is published, in phone-number order. Returns the devices corrected.
  virtual asio::awaitable<std::vector<Correction>> ProcessCorrection(
      const domain::ChannelTable& answer, const DeviceNames& left) = 0;

  // Availability, a fact beside the status: whether the PBX can reach the device at all. It
  // changes no status and no call, and its messages are its own (EV_PBX_DEVICE_AVAILABILITY).
  //
  // What the PBX reported of one device (domain::NewReachReport). A change of its availability is
  // published at once, or held back until kAvailabilityGap after the device's last one.
  virtual asio::awaitable<std::optional<core::Error>> ProcessReach(
      const domain::ReachReport& report) = 0;
  // The PBX's endpoint list (domain::ListedEndpoint of each entry), asked after a login: every
  // device's availability from it (one it does not list: unknown), published in phone-number order.
  virtual asio::awaitable<std::optional<core::Error>> ProcessEndpointList(
      const std::vector<domain::ReachReport>& listed) = 0;
  // Publishes the availabilities held back whose gap has passed.
  virtual asio::awaitable<void> ProcessDueAvailability() = 0;
  // When the next held-back availability is due; none while none is held.
  virtual std::optional<std::chrono::steady_clock::time_point> NextAvailabilityDue() const = 0;
  // The heartbeat's last steps, after the statuses: the availability of the first device after
  // `after` that the PBX has said anything of, and its number; none once all are sent.
  virtual asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatAvailability(const std::optional<std::string>& after) = 0;
  // The devices the PBX has said anything of.
  virtual const AvailabilityTable& DevicesAvailability() const = 0;

  // Removes the first listed device with the same phone number, and that number's status.
  virtual std::optional<core::Error> RemoveDevice(const domain::Device& device) = 0;
  // Until a channel is set, nothing is published; status changes still happen.
  virtual void SetOutgoingChannel(OutgoingChannelPtr channel) = 0;
};

// Every device starts "IDLE" with no calls; a later device with the same phone number shares
// the status of an earlier one.
std::shared_ptr<PBXRepository> NewPBXRepository(std::vector<domain::Device> devices,
                                                domain::Location location, Clocks clocks = {});

}  // namespace telquist::repository
