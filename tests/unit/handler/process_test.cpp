#include "handler/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/field_value.hpp"
#include "fixture.hpp"
#include "metrics/registry.hpp"
#include "support/inbox.hpp"
#include "support/run_async.hpp"

namespace telquist::handler {
namespace {

using namespace std::chrono_literals;
using rabbitmqbroker::BrokerDelivery;
using testing::CapturedLog;
using testing::Inbox;
using testing::QueueKeepingBroker;

constexpr auto kWait = 5s;

// The repository as the loop drives it: each operation notes what it was given; a heartbeat sends
// a status for each number of `table`. With `gate` set, every operation waits after noting itself
// until it takes an item from the gate or the gate closes, as one waiting for a slow publisher.
class RecordingRepository final : public repository::PBXRepository {
 public:
  explicit RecordingRepository(const asio::any_io_executor& executor) : calls(executor) {}

  std::vector<domain::Device> Devices() const override { return {}; }
  const repository::StatusTable& DevicesStatus() const override { return table; }
  asio::awaitable<std::optional<core::Error>> ProcessBridgeEnter(
      const domain::BridgeEnter& event) override {
    co_await note("BridgeEnter " + event.UniqueID);
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<core::Error>> ProcessChannelUpdate(
      const domain::ChannelUpdate& event) override {
    co_await note("ChannelUpdate " + event.Channel.Uniqueid);
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<core::Error>> ProcessDeviceStateChange(
      const domain::DeviceStateChange& event) override {
    co_await note("DeviceStateChange " + event.Device + " " + event.State);
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<core::Error>> ProcessDialBegin(
      const domain::DialBegin& event) override {
    co_await note("DialBegin " + event.UniqueID);
    co_return std::nullopt;
  }
  using PBXRepository::ProcessFullInfo;
  asio::awaitable<std::optional<core::Error>> ProcessFullInfo(
      std::vector<repository::DeliveryPtr> burst) override {
    // One call per snapshot built: "FullInfo 3 4" answers the requests 3 and 4 from one.
    std::string call = "FullInfo";
    for (const repository::DeliveryPtr& origin : burst) {
      origins.push_back(origin);
      call += " " + (origin ? std::to_string(origin->deliveryTag) : "-");
    }
    // Built apart from the co_await (g++ 12 temporaries: see CONTRIBUTING.md).
    co_await note(std::move(call));
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<core::Error>> ProcessHangup(const domain::Hangup& event) override {
    co_await note("Hangup " + event.UniqueID);
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<core::Error>> ProcessTopology() override {
    heartbeats.push_back(std::chrono::steady_clock::now());
    co_await note("Topology");
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatStatus(const std::optional<std::string>& after) override {
    const auto next = after ? table.upper_bound(*after) : table.begin();
    if (next == table.end()) co_return std::nullopt;
    std::string number = next->first;
    co_await note("Status " + number);
    co_return std::move(number);
  }
  asio::awaitable<std::optional<core::Error>> ProcessRebuild(
      domain::ChannelTable channels) override {
    co_await note("Rebuild " + std::to_string(channels.Channels().size()));
    co_return std::nullopt;
  }
  // The devices of `table` whose status differs from the answer's (no channel: IDLE).
  std::vector<std::string> Drift(const domain::ChannelTable& answer) const override {
    std::vector<std::string> drift;
    for (const auto& [number, status] : table) {
      if (answer.Status(number) != status) drift.push_back(number);
    }
    return drift;
  }
  // Takes the answer's status for each device of Drift that `left` does not name.
  asio::awaitable<std::vector<repository::Correction>> ProcessCorrection(
      const domain::ChannelTable& answer, const repository::DeviceNames& left) override {
    std::vector<repository::Correction> corrections;
    std::string call = "Correction";
    for (const std::string& number : Drift(answer)) {
      if (left.contains(number)) continue;
      corrections.push_back({table[number], answer.Status(number)});
      table[number] = answer.Status(number);
      call += " " + number;
    }
    co_await note(std::move(call));
    co_return corrections;
  }
  // Availability is none of the loop's tests' concern: nothing is known, nothing held back.
  asio::awaitable<std::optional<core::Error>> ProcessReach(const domain::ReachReport&) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<core::Error>> ProcessEndpointList(
      const std::vector<domain::ReachReport>&) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> ProcessDueAvailability() override { co_return; }
  std::optional<std::chrono::steady_clock::time_point> NextAvailabilityDue() const override {
    return std::nullopt;
  }
  asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatAvailability(const std::optional<std::string>&) override {
    co_return std::nullopt;
  }
  const repository::AvailabilityTable& DevicesAvailability() const override { return availability; }
  std::optional<core::Error> RemoveDevice(const domain::Device&) override { return {}; }
  void SetOutgoingChannel(repository::OutgoingChannelPtr channel) override {
    outgoing = std::move(channel);
  }

  Inbox<std::string> calls;
  std::vector<repository::DeliveryPtr> origins;
  std::vector<std::chrono::steady_clock::time_point> heartbeats;
  repository::OutgoingChannelPtr outgoing;
  core::SignalPtr gate;
  repository::StatusTable table;

 private:
  asio::awaitable<void> note(std::string call) {
    calls.Put(std::move(call));
    if (auto held = gate) (void)co_await held->Receive();
  }
  repository::AvailabilityTable availability;
};

BrokerDelivery Request(std::uint64_t tag, amqp::FieldTable headers) {
  BrokerDelivery delivery;
  delivery.headers = std::move(headers);
  delivery.body = "request " + std::to_string(tag);
  delivery.deliveryTag = tag;
  return delivery;
}

BrokerDelivery FullInfoRequest(std::uint64_t tag) {
  return Request(tag, {{"opcode", amqp::FieldValue(std::string(kRequestFullInfo))}});
}

core::EventMap Connected() {
  return {{"Event", "Connected"}};
}

// The loop on the real PBX component's event stream (the component itself never runs: the
// tests put the events), a broker that hands back the loop's queues, and the use cases on `repo`.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest()
      : log(io.get_executor(), kWait),
        pbx(std::dynamic_pointer_cast<asterisk::PBX>(asterisk::Create(io.get_executor()))),
        broker(std::make_shared<QueueKeepingBroker>(io.get_executor())),
        recording(std::make_shared<RecordingRepository>(io.get_executor())),
        repo(recording),
        events(pbx->Consume(nullptr)),
        stop(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        errors(core::MakeChannel<core::Error>(io.get_executor(), 0)),
        ended(io.get_executor()) {}

  void Start(std::chrono::steady_clock::duration interval = 1h, bool resync = false,
             std::shared_ptr<notify::LoopPulse> pulse = nullptr,
             std::chrono::steady_clock::duration check = {}) {
    Loop loop{.logger = log.logger.With("component", "handler"),
              .consumerTag = "telquist",
              .pbx = pbx,
              .broker = broker,
              .repository = repo,
              .stop = stop,
              .errors = errors,
              .interval = interval,
              .pulse = std::move(pulse),
              .resyncInterval = check};
    WireUseCases(loop, {.resync = resync});
    asio::co_spawn(io, process(std::move(loop)), [this](const std::exception_ptr& e) {
      EXPECT_FALSE(e) << "the loop ended with an exception";
      ended.Put(1);
    });
  }

  void Run(std::function<asio::awaitable<void>()> body) {
    telquist::testing::RunAsync(io, std::move(body), [this] { stop->Close(); });
  }

  // The delivery queue the loop made, once it has started the consumer.
  asio::awaitable<rabbitmqbroker::DeliveryChannelPtr> Deliveries() {
    auto deliveries = co_await broker->consumed.Next(kWait);
    EXPECT_TRUE(deliveries.has_value()) << "the loop started no consumer";
    co_return deliveries.value_or(nullptr);
  }

  asio::awaitable<std::string> NextCall() {
    auto call = co_await recording->calls.Next(kWait);
    co_return call.value_or("(nothing)");
  }

  // The next repository operation is `expected`. (Checks hold no co_await: g++ 12 temporaries,
  // see CONTRIBUTING.md.)
  asio::awaitable<void> ExpectCall(std::string expected, std::string context = {}) {
    const std::string call = co_await NextCall();
    EXPECT_EQ(call, expected) << context;
  }

  asio::io_context io;
  CapturedLog log;
  asterisk::PBXPtr pbx;
  std::shared_ptr<QueueKeepingBroker> broker;
  std::shared_ptr<RecordingRepository> recording;
  std::shared_ptr<repository::PBXRepository> repo;
  core::ChannelPtr<core::EventMap> events;
  core::SignalPtr stop;
  core::ChannelPtr<core::Error> errors;
  Inbox<int> ended;
};

TEST_F(ProcessTest, WiresConsumerPublisherAndRepository) {
  Start();
  Run([&]() -> asio::awaitable<void> {
    auto deliveries = co_await Deliveries();
    const auto outgoing = co_await broker->published.Next(kWait);
    CO_ASSERT_TRUE(deliveries && outgoing.has_value());
    EXPECT_EQ(broker->tag, "telquist");
    EXPECT_EQ(recording->outgoing, *outgoing) << "the repository hands over to the publisher";
    EXPECT_EQ(log.CountLogged(R"("level":"info")"), 1u);
    EXPECT_EQ(
        log.CountLogged(R"("msg":"start process","service":"telquist","component":"handler")"), 1u);
    stop->Close();
    const auto end = co_await ended.Next(kWait);
    CO_ASSERT_TRUE(end.has_value());
  });
}

// Settles nothing; remembers what it was asked to settle.
class SettlementLog final : public rabbitmqbroker::Acknowledger {
 public:
  std::optional<core::Error> Ack(std::uint64_t tag, bool multiple) override {
    calls.push_back("ack " + std::to_string(tag) + (multiple ? " multiple" : ""));
    return std::nullopt;
  }
  std::optional<core::Error> Nack(std::uint64_t tag, bool multiple, bool requeue) override {
    calls.push_back("nack " + std::to_string(tag) + (multiple ? " multiple" : "") +
                    (requeue ? " requeue" : ""));
    return std::nullopt;
  }
  std::vector<std::string> calls;
};

// The delivery tags that the repository calls up to and including the one that answers `last`
// answered, in their order ("FullInfo 3 4" answers 3 and 4 from one snapshot).
asio::awaitable<std::vector<std::uint64_t>> AnsweredUpTo(RecordingRepository& repository,
                                                         std::uint64_t last) {
  std::vector<std::uint64_t> tags;
  while (tags.empty() || tags.back() != last) {
    const auto call = co_await repository.calls.Next(kWait);
    if (!call || !call->starts_with("FullInfo ")) {
      ADD_FAILURE() << "expected a full-info call, got " << call.value_or("(nothing)");
      co_return tags;
    }
    std::istringstream numbers(call->substr(std::string_view("FullInfo ").size()));
    for (std::uint64_t tag = 0; numbers >> tag;)
      tags.push_back(tag);
  }
  co_return tags;
}

struct RequestCase {
  const char* name;
  amqp::FieldTable headers;
  // The opcode that the warning of a rejected message names; none for a request.
  const char* rejectedAs;
};

// Only the text "REQ_PBX_GET_FULLINFO" under "opcode" is a request. Anything else is rejected
// without requeue and warned about by its opcode, and runs nothing: a request behind it is
// answered alone.
TEST_F(ProcessTest, RequestsByTheirOpcodeHeaderAndEverythingElseRejected) {
  const std::string fullInfo(kRequestFullInfo);
  const std::vector<RequestCase> cases = {
      {"text", {{"opcode", amqp::FieldValue(fullInfo)}}, nullptr},
      {"text among other headers",
       {{"a", amqp::FieldValue(std::int32_t{1})}, {"opcode", amqp::FieldValue(fullInfo)}},
       nullptr},
      {"another request",
       {{"opcode", amqp::FieldValue(std::string("REQ_PBX_GET_TOPOLOGY"))}},
       "REQ_PBX_GET_TOPOLOGY"},
      {"lower case",
       {{"opcode", amqp::FieldValue(std::string("req_pbx_get_fullinfo"))}},
       "req_pbx_get_fullinfo"},
      {"trailing space", {{"opcode", amqp::FieldValue(fullInfo + " ")}}, "REQ_PBX_GET_FULLINFO "},
      {"bytes", {{"opcode", amqp::FieldValue(amqp::Bytes{fullInfo})}}, "(byte array)"},
      {"array of the text",
       {{"opcode", amqp::FieldValue(amqp::FieldArray{fullInfo})}},
       "(not text)"},
      {"other key", {{"Opcode", amqp::FieldValue(fullInfo)}}, "(none)"},
      {"no headers", {}, "(none)"},
      {"a long opcode, cut",
       {{"opcode", amqp::FieldValue(std::string(100, 'X'))}},
       "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX..."},
  };
  Start();
  Run([&]() -> asio::awaitable<void> {
    auto deliveries = co_await Deliveries();
    CO_ASSERT_TRUE(deliveries);
    const auto settled = std::make_shared<SettlementLog>();
    std::uint64_t tag = 0;
    std::size_t rejected = 0;
    for (const auto& c : cases) {
      const std::uint64_t own = ++tag;
      const std::uint64_t marker = ++tag;
      BrokerDelivery delivery = Request(own, c.headers);
      delivery.acknowledger = settled;
      CO_ASSERT_TRUE(co_await deliveries->Send(std::move(delivery)));
      CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(marker)));
      const std::vector<std::uint64_t> answered = co_await AnsweredUpTo(*recording, marker);
      if (c.rejectedAs == nullptr) {
        EXPECT_EQ(answered, (std::vector<std::uint64_t>{own, marker})) << c.name;
        const auto found = std::ranges::find_if(recording->origins, [own](const auto& origin) {
          return origin != nullptr && origin->deliveryTag == own;
        });
        CO_ASSERT_TRUE(found != recording->origins.end());
        const auto& origin = *found;
        EXPECT_EQ(origin->headers, c.headers) << c.name;
        EXPECT_EQ(origin->body, "request " + std::to_string(own)) << c.name;
      } else {
        ++rejected;
        EXPECT_EQ(answered, (std::vector<std::uint64_t>{marker})) << c.name;
        EXPECT_EQ(settled->calls.back(), "nack " + std::to_string(own)) << c.name;
        std::string line = R"("msg":"rejected message that is no request",)";
        line += R"("service":"telquist","component":"handler","opcode":")";
        line += std::string(c.rejectedAs) + R"(","delivery-tag":)" + std::to_string(own) + "}";
        EXPECT_EQ(log.CountLogged(line), 1u) << c.name;
      }
    }
    // Requests are settled by the publisher once answered, never here.
    EXPECT_EQ(settled->calls.size(), rejected);
    EXPECT_EQ(log.CountLogged(R"("level":"warn")"), rejected);
    EXPECT_EQ(log.CountLogged(R"("level":"error")"), 0u);
  });
}

// Requests that queue up while the loop is busy are answered from one snapshot, in their order,
// each once; a stray message among them is rejected on the way. The next request after the burst
// gets a snapshot of its own.
TEST_F(ProcessTest, QueuedRequestsAreAnsweredFromOneSnapshot) {
  recording->gate = core::MakeChannel<core::Empty>(io.get_executor(), 100);
  Start();
  Run([&]() -> asio::awaitable<void> {
    auto deliveries = co_await Deliveries();
    CO_ASSERT_TRUE(deliveries);
    const auto settled = std::make_shared<SettlementLog>();
    const std::uint64_t straysBefore = metrics::Global().requestsStray.value;
    CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(1)));
    co_await ExpectCall("FullInfo 1", "the first request, held in the repository");
    CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(2)));
    CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(3)));
    BrokerDelivery stray = Request(4, {{"opcode", amqp::FieldValue(std::string("REQ_OTHER"))}});
    stray.acknowledger = settled;
    CO_ASSERT_TRUE(co_await deliveries->Send(std::move(stray)));
    CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(5)));
    recording->gate->Close();
    co_await ExpectCall("FullInfo 2 3 5", "one snapshot for the burst");
    EXPECT_EQ(settled->calls, (std::vector<std::string>{"nack 4"}));
    CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(6)));
    co_await ExpectCall("FullInfo 6", "a later request, a snapshot of its own");
    EXPECT_EQ(metrics::Global().requestsStray.value - straysBefore, 1u);
  });
}

struct EventCase {
  const char* name;
  core::EventMap event;
  const char* call;  // the repository operation it ends in, none for nothing
};

// Events go by their exact "Event" value; each is followed by a "Connected" marker.
TEST_F(ProcessTest, EventsByTheirExactName) {
  const std::vector<EventCase> cases = {
      {"DialBegin",
       {{"Event", "DialBegin"},
        {"CallerIDNum", "101"},
        {"DestCallerIDNum", "102"},
        {"Uniqueid", "u1"},
        {"DestUniqueid", "u2"}},
       "DialBegin u1"},
      {"Hangup", {{"Event", "Hangup"}, {"CallerIDNum", "101"}, {"Uniqueid", "u3"}}, "Hangup u3"},
      {"BridgeEnter",
       {{"Event", "BridgeEnter"}, {"CallerIDNum", "102"}, {"Uniqueid", "u4"}},
       "BridgeEnter u4"},
      {"DeviceStateChange",
       {{"Event", "DeviceStateChange"}, {"Device", "PJSIP/101"}, {"State", "RINGING"}},
       "DeviceStateChange 101 RINGING"},
      {"Newstate", {{"Event", "Newstate"}, {"Uniqueid", "u9"}}, "ChannelUpdate u9"},
      {"NewConnectedLine",
       {{"Event", "NewConnectedLine"}, {"Uniqueid", "u10"}},
       "ChannelUpdate u10"},
      {"DialEnd", {{"Event", "DialEnd"}, {"Uniqueid", "u11"}}, "ChannelUpdate u11"},
      {"BridgeLeave", {{"Event", "BridgeLeave"}, {"Uniqueid", "u12"}}, "ChannelUpdate u12"},
      {"Connected", Connected(), "FullInfo -"},
      {"lower case", {{"Event", "hangup"}, {"CallerIDNum", "101"}, {"Uniqueid", "u5"}}, nullptr},
      {"trailing space", {{"Event", "Hangup "}, {"Uniqueid", "u6"}}, nullptr},
      {"another event", {{"Event", "Newchannel"}, {"Uniqueid", "u7"}}, nullptr},
      {"no Event", {{"Uniqueid", "u8"}, {"CallerIDNum", "101"}}, nullptr},
      {"empty, as after the stream ends", {}, nullptr},
  };
  Start();
  Run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      CO_ASSERT_TRUE(co_await events->Send(c.event));
      CO_ASSERT_TRUE(co_await events->Send(Connected()));
      if (c.call != nullptr) {
        co_await ExpectCall(c.call, c.name);
      }
      co_await ExpectCall("FullInfo -", c.name);
    }
  });
}

// Many events and requests at once, from two writers: every one is handled once, each queue's
// items in their order.
TEST_F(ProcessTest, NothingIsLostWhenQueuesAreBusyTogether) {
  constexpr int kEach = 500;
  Start();
  Run([&]() -> asio::awaitable<void> {
    auto deliveries = co_await Deliveries();
    CO_ASSERT_TRUE(deliveries);
    auto pushEvents = [](core::ChannelPtr<core::EventMap> queue) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        core::EventMap event;
        event.emplace("Event", i % 2 == 0 ? "DialBegin" : "Hangup");
        event.emplace("CallerIDNum", "101");
        event.emplace("Uniqueid", std::to_string(i));
        (void)co_await queue->Send(std::move(event));
      }
    };
    auto pushRequests = [](rabbitmqbroker::DeliveryChannelPtr queue) -> asio::awaitable<void> {
      for (int i = 1; i <= kEach; ++i)
        (void)co_await queue->Send(FullInfoRequest(i));
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, pushEvents(events), [](const std::exception_ptr&) {});
    asio::co_spawn(executor, pushRequests(deliveries), [](const std::exception_ptr&) {});

    // Requests that queued up together are answered by one call: count them by their tags.
    std::vector<std::string> eventCalls;
    std::vector<std::uint64_t> requestTags;
    while (eventCalls.size() + requestTags.size() < 2 * kEach) {
      const auto call = co_await recording->calls.Next(kWait);
      CO_ASSERT_TRUE(call.has_value());
      if (!call->starts_with("FullInfo")) {
        eventCalls.push_back(*call);
        continue;
      }
      std::istringstream numbers(call->substr(std::string_view("FullInfo ").size()));
      for (std::uint64_t tag = 0; numbers >> tag;)
        requestTags.push_back(tag);
    }
    std::vector<std::string> expectedEvents;
    std::vector<std::uint64_t> expectedRequests;
    for (int i = 0; i < kEach; ++i) {
      expectedEvents.push_back((i % 2 == 0 ? "DialBegin " : "Hangup ") + std::to_string(i));
      expectedRequests.push_back(static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(eventCalls, expectedEvents);
    EXPECT_EQ(requestTags, expectedRequests);
  });
}

TEST_F(ProcessTest, FirstHeartbeatComesOneIntervalAfterStart) {
  constexpr auto kInterval = 150ms;
  Start(kInterval);
  Run([&]() -> asio::awaitable<void> {
    const auto outgoing = co_await broker->published.Next(kWait);
    CO_ASSERT_TRUE(outgoing.has_value());
    const auto started = broker->publishStarted;
    co_await ExpectCall("Topology");
    co_await ExpectCall("Topology");
    CO_ASSERT_TRUE(recording->heartbeats.size() == 2);
    EXPECT_GE(recording->heartbeats[0] - started, kInterval);
    EXPECT_GE(recording->heartbeats[1] - started, 2 * kInterval);
  });
}

// A loop held up for several intervals finds one tick waiting, not one per interval missed; the
// next comes on the ticker's cadence.
TEST_F(ProcessTest, MissedTicksAreDropped) {
  constexpr auto kInterval = 200ms;
  recording->gate = core::MakeChannel<core::Empty>(io.get_executor(), 1);
  Start(kInterval);
  Run([&]() -> asio::awaitable<void> {
    const auto outgoing = co_await broker->published.Next(kWait);
    CO_ASSERT_TRUE(outgoing.has_value());
    const auto started = broker->publishStarted;
    CO_ASSERT_TRUE(co_await events->Send(Connected()));
    co_await ExpectCall("FullInfo -");
    // The hold-up itself: the loop stays inside the snapshot for five and a half intervals.
    asio::steady_timer holdUp(io, started + 5 * kInterval + kInterval / 2);
    co_await holdUp.async_wait(asio::use_awaitable);
    auto gate = std::exchange(recording->gate, nullptr);
    CO_ASSERT_TRUE(co_await events->Send(Connected()));
    gate->Close();

    std::multiset<std::string> afterRelease;
    for (int n = 0; n < 2; ++n) {
      std::string call = co_await NextCall();
      afterRelease.insert(std::move(call));
    }
    EXPECT_EQ(afterRelease, (std::multiset<std::string>{"FullInfo -", "Topology"}));
    co_await ExpectCall("Topology");
    CO_ASSERT_TRUE(recording->heartbeats.size() == 2);
    EXPECT_GE(recording->heartbeats[1] - started, 6 * kInterval)
        << "a second tick was kept from the hold-up";
  });
}

// A heartbeat with three statuses, each held at the gate until the test lets it through.
class HeartbeatTest : public ProcessTest {
 protected:
  HeartbeatTest() {
    for (const char* number : {"101", "102", "103"})
      recording->table.emplace(number, domain::DeviceStatus{number, "IDLE", {}});
    recording->gate = core::MakeChannel<core::Empty>(io.get_executor(), 1);
  }

  // `expected` is the next call; then it may finish.
  asio::awaitable<void> ExpectAndPass(std::string expected) {
    co_await ExpectCall(std::move(expected));
    EXPECT_TRUE(recording->gate->TrySend(core::Empty{}));
  }

  core::EventMap Dial(std::string uniqueid) {
    return {{"Event", "DialBegin"},
            {"CallerIDNum", "101"},
            {"DestCallerIDNum", "102"},
            {"Uniqueid", std::move(uniqueid)},
            {"DestUniqueid", "callee"}};
  }
};

// What arrives while a heartbeat is under way waits for one of its statuses, not for all of them.
TEST_F(HeartbeatTest, EventsAndRequestsGoBetweenItsStatuses) {
  Start(100ms);
  Run([&]() -> asio::awaitable<void> {
    auto deliveries = co_await Deliveries();
    CO_ASSERT_TRUE(deliveries);
    co_await ExpectCall("Topology");
    CO_ASSERT_TRUE(co_await events->Send(Dial("u1")));
    CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(7)));
    EXPECT_TRUE(recording->gate->TrySend(core::Empty{}));
    co_await ExpectAndPass("Status 101");
    co_await ExpectAndPass("FullInfo 7");
    co_await ExpectAndPass("DialBegin u1");
    co_await ExpectAndPass("Status 102");
    CO_ASSERT_TRUE(co_await events->Send(Dial("u2")));
    co_await ExpectAndPass("DialBegin u2");
    co_await ExpectAndPass("Status 103");
    recording->gate->Close();
    co_await ExpectCall("Topology", "the next heartbeat, on the next tick");
    co_await ExpectCall("Status 101");
  });
}

// A tick that falls due during a heartbeat is dropped: no second heartbeat starts inside the first
// nor right after it; the next one comes on the ticker's cadence.
TEST_F(HeartbeatTest, ATickDuringItStartsNoOther) {
  constexpr auto kInterval = 100ms;
  Start(kInterval);
  Run([&]() -> asio::awaitable<void> {
    const auto outgoing = co_await broker->published.Next(kWait);
    CO_ASSERT_TRUE(outgoing.has_value());
    const auto started = broker->publishStarted;
    co_await ExpectAndPass("Topology");
    co_await ExpectCall("Status 101");
    // Held inside the heartbeat while the next tick falls due and waits.
    asio::steady_timer holdUp(io, started + 2 * kInterval + kInterval / 2);
    co_await holdUp.async_wait(asio::use_awaitable);
    recording->gate->Close();
    co_await ExpectCall("Status 102");
    co_await ExpectCall("Status 103");
    co_await ExpectCall("Topology");
    CO_ASSERT_TRUE(recording->heartbeats.size() == 2);
    EXPECT_GE(recording->heartbeats[1] - started, 3 * kInterval)
        << "the tick that fell due during the heartbeat started one after it";
  });
}

// The stop signal ends the loop between two statuses; the rest of the heartbeat is not sent.
TEST_F(HeartbeatTest, StopEndsTheLoopDuringIt) {
  Start(100ms);
  Run([&]() -> asio::awaitable<void> {
    co_await ExpectAndPass("Topology");
    co_await ExpectCall("Status 101");
    stop->Close();
    recording->gate->Close();
    const auto end = co_await ended.Next(kWait);
    CO_ASSERT_TRUE(end.has_value());
    const auto after = co_await recording->calls.Next(0ms);
    EXPECT_EQ(after, std::nullopt) << "sent after the stop: " << after.value_or("");
  });
}

TEST_F(ProcessTest, StopEndsTheLoopAndNothingRunsAfter) {
  Start(50ms);
  Run([&]() -> asio::awaitable<void> {
    auto deliveries = co_await Deliveries();
    CO_ASSERT_TRUE(deliveries);
    // A consumer that has gone leaves its queue closed: the loop goes on with the rest.
    deliveries->Close();
    CO_ASSERT_TRUE(co_await events->Send(Connected()));
    co_await ExpectCall("FullInfo -");
    stop->Close();
    const auto end = co_await ended.Next(kWait);
    CO_ASSERT_TRUE(end.has_value());
    // Heartbeats that ran before the stop came; none may start after it.
    for (;;) {
      const auto earlier = co_await recording->calls.Next(0ms);
      if (!earlier) break;
    }
    (void)co_await events->Send(Connected());
    const bool quiet = co_await recording->calls.StaysEmpty(4 * 50ms);
    EXPECT_TRUE(quiet);
  });
}

// What the loop tells the watchdog: alive while it waits for work, however long; stuck once one
// item has held it for the limit; dead once it has ended.
TEST_F(ProcessTest, PulseShowsAStuckLoop) {
  constexpr auto kLimit = 1s;
  const auto pulse = std::make_shared<notify::LoopPulse>();
  recording->gate = core::MakeChannel<core::Empty>(io.get_executor(), 1);
  Start(1h, false, pulse);
  Run([&]() -> asio::awaitable<void> {
    const auto deliveries = co_await Deliveries();
    CO_ASSERT_TRUE(deliveries);
    const auto idle = std::chrono::steady_clock::now();
    EXPECT_TRUE(pulse->Alive(idle + 1h, kLimit)) << "waiting for work is no stall";

    // Held inside the snapshot, as by a publisher that takes nothing.
    CO_ASSERT_TRUE(co_await events->Send(Connected()));
    co_await ExpectCall("FullInfo -");
    const auto held = std::chrono::steady_clock::now();
    EXPECT_TRUE(pulse->Alive(held, kLimit));
    EXPECT_FALSE(pulse->Alive(held + kLimit, kLimit)) << "stuck on one item for the limit";

    auto gate = std::exchange(recording->gate, nullptr);
    gate->Close();
    CO_ASSERT_TRUE(co_await events->Send(Connected()));
    co_await ExpectCall("FullInfo -");
    // One turn for the loop to finish the item and wait again.
    co_await asio::post(io, asio::use_awaitable);
    EXPECT_TRUE(pulse->Alive(std::chrono::steady_clock::now() + 1h, kLimit))
        << "back to waiting once the item is done";

    stop->Close();
    const auto end = co_await ended.Next(kWait);
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(pulse->Alive(std::chrono::steady_clock::now(), kLimit)) << "an ended loop";
  });
}

// The loop on the real repository and use cases: what reaches the publisher, and with which
// request as its origin.
TEST_F(ProcessTest, AnswersReachThePublisherWithTheirRequest) {
  repo = repository::NewPBXRepository({{"101", "Alice", "1", "BOOTH", "SIP"}}, {1, 2, 3, 4});
  Start();
  Run([&]() -> asio::awaitable<void> {
    auto deliveries = co_await Deliveries();
    const auto outgoing = co_await broker->published.Next(kWait);
    CO_ASSERT_TRUE(deliveries && outgoing.has_value());
    CO_ASSERT_TRUE(co_await deliveries->Send(FullInfoRequest(7)));
    const auto answer = co_await (*outgoing)->Receive();
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)->OperationCode, "EV_PBX_FULLINFO");
    CO_ASSERT_TRUE((*answer)->Origin != nullptr);
    EXPECT_EQ((*answer)->Origin->deliveryTag, 7u);
    EXPECT_EQ((*answer)->Origin->body, "request 7");

    CO_ASSERT_TRUE(co_await events->Send(Connected()));
    const auto snapshot = co_await (*outgoing)->Receive();
    CO_ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ((*snapshot)->OperationCode, "EV_PBX_FULLINFO");
    EXPECT_EQ((*snapshot)->Origin, nullptr);
    EXPECT_EQ((*snapshot)->Body, (*answer)->Body);
  });
}

}  // namespace
}  // namespace telquist::handler

namespace telquist::handler {
namespace {

// The PBX component's stream with channel lists of the test's own: each LiveChannels call takes
// the next answer.
class ScriptedChannels final : public asterisk::PBX {
 public:
  explicit ScriptedChannels(asterisk::PBXPtr real, const asio::any_io_executor& executor)
      : real(std::move(real)), checks(executor) {}

  asio::awaitable<bool> CheckEndpoint(std::string) override { co_return true; }
  asterisk::AmiClient Client() const override { return nullptr; }
  const core::config::ConfigTree& Config() const override { return real->Config(); }
  core::ChannelPtr<core::EventMap> Consume(core::ChannelPtr<core::Error> errors) override {
    return real->Consume(std::move(errors));
  }
  asio::awaitable<void> EndpointDetail() override { co_return; }
  asio::awaitable<std::expected<core::EventMap, core::Error>> ShowChannels() override {
    co_return core::EventMap{};
  }
  bool Resync() const override { return true; }
  std::chrono::seconds ResyncInterval() const override { return {}; }
  asio::awaitable<std::expected<asterisk::ChannelList, core::Error>> LiveChannels(
      std::uint64_t session) override {
    sessions.push_back(session);
    auto answer = std::move(answers.front());
    answers.erase(answers.begin());
    co_return answer;
  }
  asio::awaitable<void> FirstLoginAttempt(std::chrono::steady_clock::duration) override {
    co_return;
  }
  asio::awaitable<std::optional<core::Error>> CheckChannels(std::uint64_t session,
                                                            std::string actionId) override {
    checks.Put(std::to_string(session) + " " + actionId);
    co_return std::nullopt;
  }

  asterisk::PBXPtr real;
  std::vector<std::expected<asterisk::ChannelList, core::Error>> answers;
  std::vector<std::uint64_t> sessions;  // of every LiveChannels call
  Inbox<std::string> checks;            // every CheckChannels call: its session and ActionID
};

core::EventMap Numbered(std::string event, std::string uniqueid, std::string number) {
  return {{"Event", std::move(event)},
          {"CallerIDNum", "101"},
          {"Uniqueid", std::move(uniqueid)},
          {"#", std::move(number)}};
}

// After a login the statuses are rebuilt before the snapshot; the events that the PBX sent
// before its answer ("#" below the answer's) are in the rebuild already, and are skipped until
// the first one sent after it. A query that fails leaves a warning and the snapshot.
TEST_F(ProcessTest, ConnectedRebuildsBeforeTheSnapshotAndSkipsWhatTheAnswerCovers) {
  auto scripted = std::make_shared<ScriptedChannels>(pbx, io.get_executor());
  core::EventMap channel = {{"Channel", "PJSIP/101-00000000"},
                            {"Uniqueid", "7.1"},
                            {"Linkedid", "7.1"},
                            {"ChannelState", "4"},
                            {"Application", "Dial"}};
  scripted->answers.push_back(asterisk::ChannelList{{channel}, 10});
  scripted->answers.push_back(std::unexpected(core::Error("CoreShowChannels failed: Timeout")));
  pbx = scripted;
  Start(1h, true);
  Run([&]() -> asio::awaitable<void> {
    (void)co_await Deliveries();
    co_await events->Send(Connected());
    co_await events->Send(Numbered("DialBegin", "U5", "5"));  // sent before the answer
    co_await events->Send(Numbered("Hangup", "U9", "9"));
    co_await events->Send(Numbered("Hangup", "U11", "11"));  // after it
    co_await events->Send(Numbered("Hangup", "U3", "3"));    // a later session's
    co_await ExpectCall("Rebuild 1");
    co_await ExpectCall("FullInfo -");
    co_await ExpectCall("Hangup U11");
    co_await ExpectCall("Hangup U3");

    co_await events->Send(Connected());
    co_await events->Send(Numbered("Hangup", "U1", "1"));
    co_await ExpectCall("FullInfo -");
    co_await ExpectCall("Hangup U1");
    EXPECT_EQ(log.CountLogged(R"("level":"warn")"), 1u);
    EXPECT_EQ(log.CountLogged(R"("msg":"cannot rebuild device statuses")"), 1u);
    EXPECT_EQ(log.CountLogged(R"("error":"CoreShowChannels failed: Timeout")"), 1u);
    EXPECT_EQ(scripted->sessions, (std::vector<std::uint64_t>{0, 0}))
        << "a \"Connected\" that names no session asks whichever is up";
  });
}

core::EventMap CheckItem(std::string event, std::vector<std::pair<std::string, std::string>> more,
                         std::string actionId = "self-check-1") {
  core::EventMap item = {{"Event", std::move(event)}, {"ActionID", std::move(actionId)}};
  for (auto& [key, value] : more)
    item.insert_or_assign(std::move(key), std::move(value));
  return item;
}

domain::DeviceStatus Talking(const std::string& number, const std::string& id) {
  return {number, "TALKING", {{id, "101", {"102", "101"}}}};
}

// The self-check asks the session whose events the loop is handling, compares the answer once
// it comes in its place among the events, and corrects only a device that drifted and that no
// event named from the question to the end of the settle time: here 101 (103 is named before the
// answer, 102 and 104 during the settle time, each in another way). Each correction is a warning
// and a count.
TEST_F(ProcessTest, SelfCheckCorrectsOnlyWhatNothingExplains) {
  auto scripted = std::make_shared<ScriptedChannels>(pbx, io.get_executor());
  scripted->answers.push_back(asterisk::ChannelList{{}, 1});
  pbx = scripted;
  recording->table = {{"101", Talking("101", "9.1")},
                      {"102", Talking("102", "9.2")},
                      {"103", Talking("103", "9.3")},
                      {"104", {"104", "IDLE", {}}}};
  Start(1h, true, nullptr, 300ms);
  Run([&]() -> asio::awaitable<void> {
    (void)co_await Deliveries();
    core::EventMap connected = Connected();
    connected.emplace("Session", "3");
    co_await events->Send(connected);
    co_await ExpectCall("Rebuild 0");
    co_await ExpectCall("FullInfo -");
    const auto asked = co_await scripted->checks.Next(kWait);
    CO_ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(*asked, "3 self-check-1");
    EXPECT_EQ(scripted->sessions, (std::vector<std::uint64_t>{3}));

    // 104 rings at the PBX; 103's channel is named by an event read before the answer's end.
    // (Items built apart from the co_await: g++ 12 temporaries, see CONTRIBUTING.md.)
    const core::EventMap ringing = CheckItem("CoreShowChannel", {{"Channel", "PJSIP/104-00000007"},
                                                                 {"ChannelState", "5"},
                                                                 {"Uniqueid", "9.7"},
                                                                 {"Linkedid", "9.6"},
                                                                 {"ConnectedLineNum", "105"}});
    const core::EventMap hangup = {{"Event", "Hangup"},
                                   {"Channel", "PJSIP/103-00000003"},
                                   {"CallerIDNum", "103"},
                                   {"Uniqueid", "9.3"}};
    // An older check's item: not part of this answer.
    const core::EventMap older = CheckItem("CoreShowChannel",
                                           {{"Channel", "PJSIP/101-00000009"},
                                            {"ChannelState", "6"},
                                            {"Uniqueid", "9.9"},
                                            {"Linkedid", "9.9"}},
                                           "self-check-0");
    const core::EventMap complete = CheckItem("CoreShowChannelsComplete", {{"ListItems", "1"}});
    const core::EventMap named = {
        {"Event", "DeviceStateChange"}, {"Device", "PJSIP/102"}, {"State", "INUSE"}};
    co_await events->Send(ringing);
    co_await events->Send(hangup);
    co_await ExpectCall("Hangup 9.3");
    const core::EventMap ringingNow = {{"Event", "Newstate"},
                                       {"Channel", "PJSIP/104-00000007"},
                                       {"ChannelState", "5"},
                                       {"Uniqueid", "9.7"}};
    const std::uint64_t counted = metrics::Global().selfCheckCorrections.value;
    co_await events->Send(older);
    co_await events->Send(complete);
    // Within the settle time: an event names 102 by its endpoint, another 104 by its channel.
    co_await events->Send(named);
    co_await ExpectCall("DeviceStateChange 102 INUSE");
    co_await events->Send(ringingNow);
    co_await ExpectCall("ChannelUpdate 9.7");

    co_await ExpectCall("Correction 101");
    EXPECT_EQ(metrics::Global().selfCheckCorrections.value, counted + 1);
    EXPECT_EQ(log.CountLogged(R"("msg":"device status corrected")"), 1u);
    EXPECT_EQ(log.CountLogged(
                  R"("device":"101","old":"TALKING","old_calls":1,"new":"IDLE","new_calls":0)"),
              1u);
    // The next interval asks again, on the same session.
    const auto again = co_await scripted->checks.Next(kWait);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, "3 self-check-2");
  });
}

}  // namespace
}  // namespace telquist::handler
