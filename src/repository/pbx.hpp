#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/component/rabbitmqbroker/delivery.hpp"
#include "core/component/rabbitmqbroker/out_message.hpp"
#include "core/error.hpp"
#include "domain/bridge_enter.hpp"
#include "domain/device.hpp"
#include "domain/device_state_change.hpp"
#include "domain/dial_begin.hpp"
#include "domain/hangup.hpp"
#include "domain/live_channels.hpp"

namespace telquist::repository {

using OutgoingMessagePtr = std::shared_ptr<rabbitmqbroker::OutgoingMessage>;
using OutgoingChannelPtr = core::ChannelPtr<OutgoingMessagePtr>;
using DeliveryPtr = std::shared_ptr<const rabbitmqbroker::BrokerDelivery>;
// Phone number to status, in ascending byte order of the number.
using StatusTable = std::map<std::string, domain::DeviceStatus, std::less<>>;

inline constexpr const char* kOpDeviceStatus = "EV_PBX_DEVICE_STATUS";
inline constexpr const char* kOpTopology = "EV_PBX_DEV_TOPOLOGY";
inline constexpr const char* kOpFullInfo = "EV_PBX_FULLINFO";

inline constexpr const char* kErrSelfCall = "self-call event, ignore";
inline constexpr const char* kErrUnknownCaller = "unknown callerID";

// The phone book and the live status of every device in it. Every change of a status, and every
// report, leaves as an OutgoingMessage handed over the outgoing channel; a Process operation
// returns once the publisher has taken all of its messages.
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
  virtual asio::awaitable<std::optional<core::Error>> ProcessDeviceStateChange(
      const domain::DeviceStateChange& event) = 0;
  virtual asio::awaitable<std::optional<core::Error>> ProcessDialBegin(
      const domain::DialBegin& event) = 0;
  // A snapshot of devices and statuses, answering `origin` when a request asked for it.
  virtual asio::awaitable<std::optional<core::Error>> ProcessFullInfo(DeliveryPtr origin) = 0;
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
  // Takes the rebuilt statuses (a device without an entry is IDLE with no calls) and publishes,
  // in phone-number order, each device's status that this changed.
  virtual asio::awaitable<std::optional<core::Error>> ProcessRebuild(
      const domain::RebuiltStatuses& rebuilt) = 0;
  // The self-check's correction: sets the status and calls of each device `corrected` lists,
  // leaving every other device as it is, and publishes, in phone-number order, each one this
  // changed.
  virtual asio::awaitable<std::optional<core::Error>> ProcessCorrection(
      const domain::RebuiltStatuses& corrected) = 0;
  // Removes the first listed device with the same phone number, and that number's status.
  virtual std::optional<core::Error> RemoveDevice(const domain::Device& device) = 0;
  // Until a channel is set, nothing is published; status changes still happen.
  virtual void SetOutgoingChannel(OutgoingChannelPtr channel) = 0;
};

// Every device starts "IDLE" with no calls; a later device with the same phone number shares
// the status of an earlier one.
std::shared_ptr<PBXRepository> NewPBXRepository(std::vector<domain::Device> devices,
                                                domain::Location location);

}  // namespace telquist::repository
