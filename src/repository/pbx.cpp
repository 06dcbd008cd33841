#include "repository/pbx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/writer.hpp"
#include "metrics/publishing.hpp"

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
  pbxRepository(std::vector<domain::Device> devices, domain::Location location, Clocks clocks)
      : devices(std::move(devices)),
        locationKey(fmt::format("c.{}.n.{}.p.{}.pbx.{}.", location.Concession, location.Network,
                                location.Plaza, location.Instance)),
        clocks(std::move(clocks)),
        availability(phoneNumbers(this->devices)) {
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
    auto touched = channels.BridgeEnter(event.Channel, event.Bridge);
    // Named, not braced in the awaited call (g++ 12 temporaries: see CONTRIBUTING.md).
    std::vector<std::string> concerned{domain::DeviceOf(event.Channel)};
    co_await publish(std::move(concerned), std::move(touched));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessChannelUpdate(
      const domain::ChannelUpdate& event) override {
    using Kind = domain::ChannelUpdate::Kind;
    std::vector<std::string> touched;
    switch (event.Event) {
      case Kind::kDialEnd:
        touched = channels.DialEnd(event.Channel, event.Dest, event.DialStatus);
        break;
      case Kind::kBridgeLeave:
        touched = channels.BridgeLeave(event.Channel);
        break;
      case Kind::kNewstate:
      case Kind::kNewConnectedLine:
        touched = channels.Update(event.Channel);
        break;
    }
    std::vector<std::string> concerned;
    co_await publish(std::move(concerned), std::move(touched), event.Event == Kind::kNewstate);
    co_return std::nullopt;
  }

  // The state a device's channels are in is theirs; the device state only says when to publish.
  asio::awaitable<std::optional<core::Error>> ProcessDeviceStateChange(
      const domain::DeviceStateChange& event) override {
    std::vector<std::string> concerned{event.Device};
    std::vector<std::string> touched;
    co_await publish(std::move(concerned), std::move(touched));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessDialBegin(
      const domain::DialBegin& event) override {
    if (event.CallerIDNum == event.DestCallerIDNum) co_return core::Error(kErrSelfCall);
    auto touched = channels.DialBegin(event.Caller, event.Dest);
    std::string caller = domain::DeviceOf(event.Caller);
    std::string callee = domain::DeviceOf(event.Dest);
    const bool unknown = isStranger(caller) || isStranger(callee);
    std::vector<std::string> concerned{std::move(caller), std::move(callee)};
    co_await publish(std::move(concerned), std::move(touched));
    if (unknown) co_return core::Error(kErrUnknownCaller);
    co_return std::nullopt;
  }

  using PBXRepository::ProcessFullInfo;
  asio::awaitable<std::optional<core::Error>> ProcessFullInfo(
      std::vector<DeliveryPtr> origins) override {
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
    if (!publishCh || origins.empty()) co_return std::nullopt;
    // Each answer is a message of its own, so that each request is settled by its own
    // confirmation; the snapshot is the same for all of them, and the last takes it over.
    const std::size_t last = origins.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
      const auto [closed] = co_await handOver(rabbitmqbroker::NewOutgoingMessage(
          kOpFullInfo, locationKey + "fullinfo", std::move(origins[i]), body));
      if (closed) co_return std::nullopt;  // the service is stopping
    }
    co_await handOver(rabbitmqbroker::NewOutgoingMessage(
        kOpFullInfo, locationKey + "fullinfo", std::move(origins[last]), std::move(body)));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessHangup(const domain::Hangup& event) override {
    auto touched = channels.Hangup(event.Channel);
    std::string device = domain::DeviceOf(event.Channel);
    const bool unknown = isStranger(device);
    std::vector<std::string> concerned{std::move(device)};
    co_await publish(std::move(concerned), std::move(touched));
    if (unknown) co_return core::Error(kErrUnknownCaller);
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

  asio::awaitable<std::optional<core::Error>> ProcessRebuild(domain::ChannelTable fresh) override {
    channels.Replace(std::move(fresh));
    for (auto& [phoneNumber, status] : devicesStatus) {
      DeviceStatus target = channels.Status(phoneNumber);
      if (target == status) continue;
      status = std::move(target);
      if (!publishCh) continue;
      const auto [closed] = co_await handOver(statusMessage(status));
      if (closed) break;  // the service is stopping
    }
    co_return std::nullopt;
  }

  std::vector<std::string> Drift(const domain::ChannelTable& answer) const override {
    // What a rebuild from the answer would make of the table, read with the one rule.
    domain::ChannelTable rebuilt = channels;
    domain::ChannelTable fresh = answer;
    rebuilt.Replace(std::move(fresh));
    std::vector<std::string> drift;
    for (const auto& [phoneNumber, status] : devicesStatus) {
      if (rebuilt.Status(phoneNumber) != status) drift.push_back(phoneNumber);
    }
    return drift;
  }

  asio::awaitable<std::vector<Correction>> ProcessCorrection(const domain::ChannelTable& answer,
                                                             const DeviceNames& left) override {
    std::vector<std::string> devices = Drift(answer);
    std::erase_if(devices, [&left](const std::string& device) { return left.contains(device); });
    std::vector<Correction> corrections;
    if (devices.empty()) co_return corrections;
    channels.Replace(answer, devices);
    for (const std::string& device : devices) {
      DeviceStatus& status = devicesStatus.find(device)->second;
      DeviceStatus now = channels.Status(device);
      if (now == status) continue;
      corrections.push_back({status, now});
      status = std::move(now);
    }
    if (!publishCh) co_return corrections;
    for (const Correction& correction : corrections) {
      const auto [closed] = co_await handOver(statusMessage(correction.Now));
      if (closed) break;  // the service is stopping
    }
    co_return corrections;
  }

  asio::awaitable<std::optional<core::Error>> ProcessReach(
      const domain::ReachReport& report) override {
    if (!availability.Apply(report, clocks.wall())) co_return std::nullopt;
    const auto now = clocks.steady();
    if (!availability.MaySend(report.Device, now)) {
      availability.Hold(report.Device);
      co_return std::nullopt;
    }
    co_await sendAvailability(report.Device, now);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<core::Error>> ProcessEndpointList(
      const std::vector<domain::ReachReport>& listed) override {
    availability.ApplyList(listed, clocks.wall());
    const auto now = clocks.steady();
    // Numbers copied: the table may change while a message waits for the publisher.
    std::vector<std::string> known;
    for (const auto& [phoneNumber, state] : availability.Known())
      known.push_back(phoneNumber);
    for (const std::string& phoneNumber : known) {
      if (!co_await sendAvailability(phoneNumber, now)) break;  // the service is stopping
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> ProcessDueAvailability() override {
    const auto now = clocks.steady();
    for (const std::string& phoneNumber : availability.Due(now)) {
      if (!co_await sendAvailability(phoneNumber, now)) break;
    }
  }

  std::optional<std::chrono::steady_clock::time_point> NextAvailabilityDue() const override {
    return availability.NextDue();
  }

  asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatAvailability(const std::optional<std::string>& after) override {
    const AvailabilityTable& known = availability.Known();
    const auto next = after ? known.upper_bound(*after) : known.begin();
    if (next == known.end() || !publishCh) co_return std::nullopt;
    std::string phoneNumber = next->first;
    if (!co_await sendAvailability(phoneNumber, clocks.steady())) co_return std::nullopt;
    co_return std::move(phoneNumber);
  }

  const AvailabilityTable& DevicesAvailability() const override { return availability.Known(); }

  std::optional<core::Error> RemoveDevice(const domain::Device& device) override {
    const auto it = std::ranges::find(devices, device.PhoneNumber, &domain::Device::PhoneNumber);
    if (it == devices.end()) return std::nullopt;
    const std::string phoneNumber = it->PhoneNumber;  // `device` may be the record erased next
    devices.erase(it);
    devicesStatus.erase(phoneNumber);
    availability.Remove(phoneNumber);
    return std::nullopt;
  }

  void SetOutgoingChannel(OutgoingChannelPtr channel) override { publishCh = std::move(channel); }

 private:
  // A phone named by an event that the phone book does not hold (a channel that is no phone's,
  // a Local/... one for instance, is none).
  bool isStranger(const std::string& device) const {
    return !device.empty() && !devicesStatus.contains(device);
  }

  // Derives the status of every device in `touched` again, then hands over the status of each
  // device of `concerned` (in that order, changed or not) and of every other device whose status
  // changed (in phone-number order). With `ringingReported`, a device whose change made it
  // RINGING is left to the DeviceStateChange the PBX sends for it next.
  asio::awaitable<void> publish(std::vector<std::string> concerned,
                                std::vector<std::string> touched, bool ringingReported = false) {
    std::ranges::sort(touched);
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<DeviceStatus*> changed;
    for (const std::string& device : touched) {
      const auto it = devicesStatus.find(device);
      if (it == devicesStatus.end()) continue;
      DeviceStatus status = channels.Status(device);
      if (status == it->second) continue;
      it->second = std::move(status);
      if (std::ranges::find(concerned, device) != concerned.end()) continue;
      if (ringingReported && it->second.Status == domain::kStatusRinging) continue;
      changed.push_back(&it->second);
    }
    if (!publishCh) co_return;
    std::vector<std::string_view> sent;
    for (const std::string& device : concerned) {
      const auto it = devicesStatus.find(device);
      if (it == devicesStatus.end() || std::ranges::find(sent, device) != sent.end()) continue;
      sent.push_back(device);
      const auto [closed] = co_await handOver(statusMessage(it->second));
      if (closed) co_return;  // the service is stopping
    }
    for (const DeviceStatus* status : changed) {
      const auto [closed] = co_await handOver(statusMessage(*status));
      if (closed) co_return;
    }
  }

  static std::vector<std::string> phoneNumbers(const std::vector<domain::Device>& devices) {
    std::vector<std::string> numbers;
    numbers.reserve(devices.size());
    for (const domain::Device& device : devices)
      numbers.push_back(device.PhoneNumber);
    return numbers;
  }

  // Hands over the device's availability as it stands; false once the channel has closed. A
  // change held back goes with it.
  asio::awaitable<bool> sendAvailability(const std::string& phoneNumber,
                                         std::chrono::steady_clock::time_point now) {
    const auto it = availability.Known().find(phoneNumber);
    if (it == availability.Known().end() || !publishCh) co_return true;
    availability.Sent(phoneNumber, now);
    std::string body;
    json::Writer writer(body);
    domain::WriteJSON(writer, it->second);
    std::string key = locationKey + "d." + phoneNumber + ".device_availability";
    const auto [closed] = co_await handOver(rabbitmqbroker::NewOutgoingMessage(
        kOpDeviceAvailability, std::move(key), nullptr, std::move(body)));
    co_return !closed;
  }

  void writeDevices(json::Writer& writer) const {
    writer.BeginArray();
    for (const domain::Device& device : devices)
      domain::WriteJSON(writer, device);
    writer.EndArray();
  }

  // Resumes once the publisher has taken the message; fails when the channel has closed.
  asio::awaitable<std::tuple<asio::error_code>> handOver(OutgoingMessagePtr message) {
    metrics::Offered(*message);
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
        message->Origin.reset();
        return message;
      }
    }
    auto message = std::make_shared<rabbitmqbroker::OutgoingMessage>();
    if (messagePool.size() < kMessagePoolSize) messagePool.push_back(message);
    return message;
  }

  std::vector<domain::Device> devices;
  // The PBX's live channels of phones: the truth every status is derived from.
  domain::ChannelTable channels;
  StatusTable devicesStatus;
  OutgoingChannelPtr publishCh;
  // Every routing key starts with c.<concession>.n.<network>.p.<plaza>.pbx.<instance>.
  std::string locationKey;
  std::vector<OutgoingMessagePtr> messagePool;
  Clocks clocks;
  AvailabilityBook availability;
};

}  // namespace

std::shared_ptr<PBXRepository> NewPBXRepository(std::vector<domain::Device> devices,
                                                domain::Location location, Clocks clocks) {
  return std::make_shared<pbxRepository>(std::move(devices), location, std::move(clocks));
}

}  // namespace telquist::repository
