#include "repository/pbx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/writer.hpp"

namespace telquist::repository {
namespace {

using domain::DeviceStatus;

// Status messages leave one at a time (the publisher takes the next only when it has finished
// with the previous one), so a handful of reusable messages covers every status change without
// allocating: a message is reused once the publisher has let go of it.
constexpr std::size_t kMessagePoolSize = 4;

// Statuses and the phone book change only on the processing loop's task, one operation at a time.
// An operation that waits on a hand-off keeps references into the status table across the await;
// nothing else can run on that task meanwhile and no other task touches the repository, so the
// table needs no lock.
class pbxRepository final : public PBXRepository {
 public:
  pbxRepository(std::vector<domain::Device> devices, domain::Location location)
      : devices(std::move(devices)),
        location(location),
        locationKey(fmt::format("c.{}.n.{}.p.{}.pbx.{}.", location.Concession, location.Network,
                                location.Plaza, location.Instance)) {
    for (const domain::Device& device : this->devices) {
      devicesStatus.insert_or_assign(
          device.PhoneNumber,
          DeviceStatus{device.PhoneNumber, std::string(domain::kStatusIdle), {}});
    }
    messagePool.reserve(kMessagePoolSize);
  }

  std::vector<domain::Device> Devices() const override { return devices; }

  const StatusTable& DevicesStatus() const override { return devicesStatus; }

  asio::awaitable<std::optional<core::Error>> ProcessBridgeEnter(
      const domain::BridgeEnter& event) override {
    const auto it = devicesStatus.find(event.CallerIDNum);
    if (it == devicesStatus.end()) co_return std::nullopt;
    it->second.Status = domain::kStatusTalking;
    if (publishCh) co_await handOver(statusMessage(it->second));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessDeviceStateChange(
      const domain::DeviceStateChange& event) override {
    const auto it = devicesStatus.find(event.Device);
    if (it == devicesStatus.end()) co_return std::nullopt;
    DeviceStatus& status = it->second;
    if (event.State == "RINGING") {
      status.Status = domain::kStatusRinging;
    } else if (event.State == "NOT_INUSE") {
      status.Status = domain::kStatusIdle;  // the calls stay until their hang-ups
    }
    if (status.Calls.empty()) status.Status = domain::kStatusIdle;
    if (publishCh) co_await handOver(statusMessage(status));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessDialBegin(
      const domain::DialBegin& event) override {
    if (event.CallerIDNum == event.DestCallerIDNum) co_return core::Error(kErrSelfCall);
    const auto caller = devicesStatus.find(event.CallerIDNum);
    if (caller == devicesStatus.end()) co_return core::Error(kErrUnknownCaller);
    caller->second.Status = domain::kStatusDialing;
    caller->second.Calls.push_back(domain::Call{
        event.UniqueID, event.CallerIDNum, {event.DestCallerIDNum, event.CallerIDNum}});
    // A callee outside the phone book (an outside line) leaves the caller dialing, unpublished
    // until the next report.
    const auto callee = devicesStatus.find(event.DestCallerIDNum);
    if (callee == devicesStatus.end()) co_return core::Error(kErrUnknownCaller);
    callee->second.Calls.push_back(domain::Call{
        event.DestUniqueID, event.CallerIDNum, {event.DestCallerIDNum, event.CallerIDNum}});
    if (!publishCh) co_return std::nullopt;
    const auto [error] = co_await handOver(statusMessage(caller->second));
    if (!error) co_await handOver(statusMessage(callee->second));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessFullInfo(DeliveryPtr origin) override {
    std::string body;
    json::Writer writer(body);
    writer.BeginObject().Key("devices");
    writeDevices(writer);
    writer.Key("devices_status").BeginObject();
    for (const auto& [phoneNumber, status] : devicesStatus) {
      writer.Key(phoneNumber);
      domain::WriteJSON(writer, status);
    }
    writer.EndObject().EndObject();
    if (!publishCh) co_return std::nullopt;
    co_await handOver(rabbitmqbroker::NewOutgoingMessage(kOpFullInfo, locationKey + "fullinfo",
                                                         std::move(origin), std::move(body)));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessHangup(const domain::Hangup& event) override {
    const auto it = devicesStatus.find(event.CallerIDNum);
    if (it == devicesStatus.end()) co_return core::Error(kErrUnknownCaller);
    DeviceStatus& status = it->second;
    const auto call = std::ranges::find(status.Calls, event.UniqueID, &domain::Call::ID);
    if (call != status.Calls.end()) status.Calls.erase(call);
    if (status.Calls.empty()) status.Status = domain::kStatusIdle;
    if (publishCh) co_await handOver(statusMessage(status));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessTopology() override {
    std::string body;
    json::Writer writer(body);
    writer.BeginObject().Key("devices");
    writeDevices(writer);
    writer.EndObject();
    if (!publishCh) co_return std::nullopt;
    // A closed channel (the service is stopping) ends the heartbeat at its first status.
    co_await handOver(rabbitmqbroker::NewOutgoingMessage(kOpTopology, locationKey + "topology",
                                                         nullptr, std::move(body)));
    co_return std::nullopt;
  }

  // The table's keys change only before the loop starts (RemoveDevice), so the number of the last
  // status sent finds the next one however the statuses changed in between.
  asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatStatus(const std::optional<std::string>& after) override {
    const auto next = after ? devicesStatus.upper_bound(*after) : devicesStatus.begin();
    if (next == devicesStatus.end() || !publishCh) co_return std::nullopt;
    std::string phoneNumber = next->first;
    const auto [closed] = co_await handOver(statusMessage(next->second));
    if (closed) co_return std::nullopt;  // the service is stopping
    co_return std::move(phoneNumber);
  }

  asio::awaitable<std::optional<core::Error>> ProcessRebuild(
      const domain::RebuiltStatuses& rebuilt) override {
    for (auto& [phoneNumber, status] : devicesStatus) {
      const auto it = rebuilt.find(phoneNumber);
      DeviceStatus target = it != rebuilt.end()
                                ? it->second
                                : DeviceStatus{phoneNumber, std::string(domain::kStatusIdle), {}};
      if (target == status) continue;
      status = std::move(target);
      if (!publishCh) continue;
      const auto [closed] = co_await handOver(statusMessage(status));
      if (closed) break;  // the service is stopping
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessCorrection(
      const domain::RebuiltStatuses& corrected) override {
    for (const auto& [phoneNumber, target] : corrected) {
      const auto it = devicesStatus.find(phoneNumber);
      if (it == devicesStatus.end() || it->second == target) continue;
      it->second = target;
      if (!publishCh) continue;
      const auto [closed] = co_await handOver(statusMessage(it->second));
      if (closed) break;  // the service is stopping
    }
    co_return std::nullopt;
  }

  std::optional<core::Error> RemoveDevice(const domain::Device& device) override {
    const auto it = std::ranges::find(devices, device.PhoneNumber, &domain::Device::PhoneNumber);
    if (it == devices.end()) return std::nullopt;
    const std::string phoneNumber = it->PhoneNumber;  // `device` may be the record erased next
    devices.erase(it);
    devicesStatus.erase(phoneNumber);
    return std::nullopt;
  }

  void SetOutgoingChannel(OutgoingChannelPtr channel) override { publishCh = std::move(channel); }

 private:
  void writeDevices(json::Writer& writer) const {
    writer.BeginArray();
    for (const domain::Device& device : devices)
      domain::WriteJSON(writer, device);
    writer.EndArray();
  }

  // Resumes once the publisher has taken the message; fails when the channel has closed.
  asio::awaitable<std::tuple<asio::error_code>> handOver(OutgoingMessagePtr message) {
    return publishCh->AsyncSend(std::move(message),
                                asio::experimental::as_tuple(asio::use_awaitable));
  }

  OutgoingMessagePtr statusMessage(const DeviceStatus& status) {
    OutgoingMessagePtr message = reusableMessage();
    message->OperationCode = kOpDeviceStatus;
    message->RoutingKey.assign(locationKey)
        .append("d.")
        .append(status.PhoneNumber)
        .append(".device_status");
    message->Body.clear();
    json::Writer writer(message->Body);
    domain::WriteJSON(writer, status);
    return message;
  }

  // A message no one else holds any more, cleared of what its last use left in it.
  OutgoingMessagePtr reusableMessage() {
    for (const OutgoingMessagePtr& message : messagePool) {
      if (message.use_count() == 1) {
        message->Exchange.clear();
        message->ContentType.clear();
        message->Origin.reset();
        return message;
      }
    }
    auto message = std::make_shared<rabbitmqbroker::OutgoingMessage>();
    if (messagePool.size() < kMessagePoolSize) messagePool.push_back(message);
    return message;
  }

  std::vector<domain::Device> devices;
  StatusTable devicesStatus;
  domain::Location location;
  OutgoingChannelPtr publishCh;
  // Every routing key starts with c.<concession>.n.<network>.p.<plaza>.pbx.<instance>.
  std::string locationKey;
  std::vector<OutgoingMessagePtr> messagePool;
};

}  // namespace

std::shared_ptr<PBXRepository> NewPBXRepository(std::vector<domain::Device> devices,
                                                domain::Location location) {
  return std::make_shared<pbxRepository>(std::move(devices), location);
}

}  // namespace telquist::repository
