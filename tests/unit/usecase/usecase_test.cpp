/*
 * Checks the use cases from the event map they are given to the messages published and the exact
 * log lines written. The fixture joins them to one real repository, whose messages a recording
 * publisher collects, and runs each coroutine to its end before the test looks at the results.
 * Because the repository keeps its state between calls, the order of events within a test matters,
 * while the next test starts afresh. Failures that the real repository does not produce come from
 * a substitute that answers with errors, and one recorded session is replayed whole to pin the
 * sequence of statuses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_map.hpp"
#include "core/logger.hpp"
#include "domain/channel_update.hpp"
#include "support/ami_capture.hpp"
#include "support/recording_publisher.hpp"
#include "support/status_body.hpp"
#include "usecase/bridge_enter.hpp"
#include "usecase/channel_update.hpp"
#include "usecase/device_state_change.hpp"
#include "usecase/dial_begin.hpp"
#include "usecase/fullinfo.hpp"
#include "usecase/hangup.hpp"
#include "usecase/heartbeat.hpp"

namespace telquist::usecase {
namespace {

using testing::RecordingPublisher;
using testing::StatusBody;

// Four different values, so that two swapped fields would show in the routing key:
// c.1.n.2.p.3.pbx.4.d.101.device_status.
constexpr domain::Location kLocation{1, 2, 3, 4};

std::vector<domain::Device> PhoneBook(std::initializer_list<const char*> numbers) {
  std::vector<domain::Device> devices;
  for (const char* number : numbers)
    devices.push_back({number, "", "", "", ""});
  return devices;
}

// A whole heartbeat, step after step, as the loop runs it when nothing else comes.
asio::awaitable<void> WholeHeartBeat(const HeartBeatFunc& heartBeat, const core::Logger& logger) {
  // A false from Start ends the heartbeat before any step of Next, so a failure there gives one
  // warning and not two.
  if (!co_await heartBeat.Start(logger)) co_return;
  HeartBeatProgress progress;
  // The body is empty because Next does the work itself and records in progress where it got to;
  // it returns false when nothing is left or a step failed.
  while (co_await heartBeat.Next(logger, progress)) {
  }
}

// Log lines as the handler's logger writes them in the JSON format, each without its time stamp.
class CapturedLog {
 public:
  // The level is debug, so a test that expects no lines rules out quiet messages as well as
  // warnings. The sink captures this, which means that a CapturedLog must not be copied or moved
  // once built.
  CapturedLog() {
    core::LoggerOptions options;
    options.level = core::LogLevel::kDebug;
    options.format = core::LogFormat::kJson;
    options.sink = [this](std::string_view line) {
      std::string text(line);
      const std::size_t ts = text.find(R"("ts":")");
      // The search for the closing quote starts behind the six characters of "ts":" and the 2
      // takes in that quote and the comma after it. With {"ts":"X","level" the stamp starts at 1
      // and its closing quote is at 8, so 9 characters go and {"level" remains. A stamp standing
      // last in the line would have no such comma.
      if (ts != std::string::npos) text.erase(ts, text.find('"', ts + 6) - ts + 2);
      lines.push_back(std::move(text));
    };
    // Every line then carries "component":"handler" between the message and the event, as the
    // expected texts below have it.
    logger = core::Logger::Create(std::move(options)).With("component", "handler");
  }

  core::Logger logger;
  std::vector<std::string> lines;
};

// The six use cases on one repository, with a publisher taking what it hands over.
class UseCaseTest : public ::testing::Test {
 protected:
  explicit UseCaseTest(std::vector<domain::Device> devices = PhoneBook({"101", "102", "103"}))
      : repo(repository::NewPBXRepository(std::move(devices), kLocation)) {
    repo->SetOutgoingChannel(publisher.channel);
  }

  // Finishes the use case before it returns. Tests rely on this when they pass an event written in
  // place: that temporary map lives only to the end of the full expression, and the coroutine
  // still reads it while it runs. An awaitable can be awaited once and only moved, hence the
  // moves.
  void Run(asio::awaitable<void> useCase) {
    publisher.Run([](asio::awaitable<void> run) -> asio::awaitable<std::optional<core::Error>> {
      co_await std::move(run);
      co_return std::nullopt;
    }(std::move(useCase)));
  }

  // Runs the use case that the processing loop picks for the event's "Event".
  void Dispatch(const core::EventMap& event) {
    // Throws for a message without "Event", so callers must leave out the PBX's answers first.
    const std::string& kind = event.at("Event");
    if (kind == "DialBegin") Run(dialBegin(log.logger, event));
    if (kind == "Hangup") Run(hangup(log.logger, event));
    if (kind == "BridgeEnter") Run(bridgeEnter(log.logger, event));
    if (kind == "DeviceStateChange") Run(deviceStateChange(log.logger, event));
    // A kind that matches neither the names above nor this list runs nothing and leaves no trace
    // in the log.
    if (std::ranges::find(domain::kChannelUpdateEvents, kind) !=
        std::end(domain::kChannelUpdateEvents)) {
      Run(channelUpdate(log.logger, event));
    }
  }

  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    out.reserve(publisher.published.size());
    for (const auto& message : publisher.published)
      out.push_back(message.Body);
    return out;
  }

  CapturedLog log;
  RecordingPublisher publisher;
  // Must stay declared above the use cases, whose initialisers below take it, and below publisher,
  // so that it is destroyed first.
  std::shared_ptr<repository::PBXRepository> repo;
  DialBeginFunc dialBegin = NewDialBeginUseCase(repo);
  HangupFunc hangup = NewHangupUseCase(repo);
  DeviceStateChangeFunc deviceStateChange = NewDeviceStateChangeUseCase(repo);
  BridgeEnterFunc bridgeEnter = NewBridgeEnterUseCase(repo);
  ChannelUpdateFunc channelUpdate = NewChannelUpdateUseCase(repo);
  FullInfoFunc fullInfo = NewFullInfoUseCase(repo);
  HeartBeatFunc heartBeat = NewHeartBeatUseCase(repo);
};

TEST_F(UseCaseTest, SelfCallIsOneWarningWithTheWholeEvent) {
  const core::EventMap event = {{"Event", "DialBegin"},
                                {"CallerIDNum", "101"},
                                {"DestCallerIDNum", "101"},
                                {"Uniqueid", "1797302741.2"},
                                {"CallerIDName", "A \"quoted\" <name>"}};
  // Caller and destination are both 101. The refusal comes before any status is touched, which is
  // why nothing may be published either.
  Run(dialBegin(log.logger, event));
  ASSERT_EQ(log.lines.size(), 1u);
  // The event's fields come out sorted by key and not in the order given above. Quotes inside a
  // value are escaped, while < and > stay as they are.
  EXPECT_EQ(log.lines[0],
            R"({"level":"warn","msg":"cannot process DIAL_BEGIN event","component":"handler",)"
            R"("event":{"CallerIDName":"A \"quoted\" <name>","CallerIDNum":"101",)"
            R"("DestCallerIDNum":"101","Event":"DialBegin","Uniqueid":"1797302741.2"},)"
            R"("error":"self-call event, ignore"})"
            "\n");
  EXPECT_TRUE(publisher.published.empty());
}

TEST_F(UseCaseTest, UnknownNumbersWarn) {
  Run(hangup(log.logger, {{"Event", "Hangup"}, {"CallerIDNum", "0612345678"}}));
  // Only the destination is unknown here, so this one event gives both a warning and a message for
  // 101. The hangup before it has no known side and publishes nothing.
  Run(dialBegin(log.logger, {{"CallerIDNum", "101"}, {"DestCallerIDNum", "0612345678"}}));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            R"({"level":"warn","msg":"cannot process HANGUP event","component":"handler",)"
            R"("event":{"CallerIDNum":"0612345678","Event":"Hangup"},"error":"unknown callerID"})"
            "\n");
  EXPECT_EQ(log.lines[1],
            R"({"level":"warn","msg":"cannot process DIAL_BEGIN event","component":"handler",)"
            R"("event":{"CallerIDNum":"101","DestCallerIDNum":"0612345678"},)"
            R"("error":"unknown callerID"})"
            "\n");
  // The phone-book side of the dial is still published.
  ASSERT_EQ(publisher.published.size(), 1u);
  EXPECT_EQ(publisher.published[0].RoutingKey, "c.1.n.2.p.3.pbx.4.d.101.device_status");
}

// Events the repository drops are dropped silently: another technology, a device not in the
// phone book.
TEST_F(UseCaseTest, SilentlyIgnoredEvents) {
  // 101 is in the phone book, so the technology alone keeps this event out; in the next one the
  // technology is right and the number is unknown.
  Run(deviceStateChange(log.logger, {{"Device", "SIP/101"}, {"State", "RINGING"}}));
  Run(deviceStateChange(log.logger, {{"Device", "PJSIP/555"}, {"State", "RINGING"}}));
  // An unknown number is silent here, unlike in a hangup or a dial, where it ends in a warning.
  Run(bridgeEnter(log.logger, {{"CallerIDNum", "555"}}));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(publisher.published.empty());
}

TEST_F(UseCaseTest, ReportsLogNothing) {
  // The list holds one null delivery, meaning a report that answers no request: it still publishes
  // one message, with a null Origin. With a real request the same pointer must come back as
  // Origin.
  Run(fullInfo(log.logger, {nullptr}));
  auto request = std::make_shared<const rabbitmqbroker::BrokerDelivery>();
  Run(fullInfo(log.logger, {request}));
  Run(WholeHeartBeat(heartBeat, log.logger));
  EXPECT_TRUE(log.lines.empty());
  // One message for each of the two reports, then the heartbeat's topology and one status for each
  // of the three phones: 2 + 1 + 3 = 6.
  ASSERT_EQ(publisher.published.size(), 6u);
  EXPECT_EQ(publisher.published[0].OperationCode, "EV_PBX_FULLINFO");
  EXPECT_EQ(publisher.published[0].Origin, nullptr);
  EXPECT_EQ(publisher.published[1].Origin, request);
  EXPECT_EQ(publisher.published[2].OperationCode, "EV_PBX_DEV_TOPOLOGY");
}

// A repository whose every operation fails, for the warnings that the real one never causes.
class FailingRepository final : public repository::PBXRepository {
 public:
  std::vector<domain::Device> Devices() const override { return {}; }
  const repository::StatusTable& DevicesStatus() const override { return table; }
  asio::awaitable<std::optional<core::Error>> ProcessBridgeEnter(
      const domain::BridgeEnter&) override {
    co_return core::Error("boom");
  }
  asio::awaitable<std::optional<core::Error>> ProcessChannelUpdate(
      const domain::ChannelUpdate&) override {
    co_return core::Error("boom");
  }
  asio::awaitable<std::optional<core::Error>> ProcessDeviceStateChange(
      const domain::DeviceStateChange&) override {
    co_return core::Error("boom");
  }
  asio::awaitable<std::optional<core::Error>> ProcessDialBegin(const domain::DialBegin&) override {
    co_return core::Error("boom");
  }
  using PBXRepository::ProcessFullInfo;
  // The using declaration above keeps the base's overloads of this name visible, which this
  // override would otherwise hide.
  asio::awaitable<std::optional<core::Error>> ProcessFullInfo(
      std::vector<repository::DeliveryPtr>) override {
    co_return core::Error("boom");
  }
  asio::awaitable<std::optional<core::Error>> ProcessHangup(const domain::Hangup&) override {
    co_return core::Error("boom");
  }
  asio::awaitable<std::optional<core::Error>> ProcessTopology() override {
    co_return core::Error("boom");
  }
  // The failure is the unexpected side of the result. Returning an empty optional instead would
  // count as success and give no warning.
  asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatStatus(const std::optional<std::string>&) override {
    co_return std::unexpected(core::Error("boom"));
  }
  asio::awaitable<std::optional<core::Error>> ProcessRebuild(domain::ChannelTable) override {
    co_return core::Error("boom");
  }
  // The result type has no room for an error, so this answers with an empty list, as
  // ProcessCorrection does.
  std::vector<std::string> Drift(const domain::ChannelTable&) const override { return {}; }
  asio::awaitable<std::vector<repository::Correction>> ProcessCorrection(
      const domain::ChannelTable&, const repository::DeviceNames&) override {
    co_return std::vector<repository::Correction>{};
  }
  asio::awaitable<std::optional<core::Error>> ProcessReach(const domain::ReachReport&) override {
    co_return core::Error("boom");
  }
  asio::awaitable<std::optional<core::Error>> ProcessEndpointList(
      const std::vector<domain::ReachReport>&) override {
    co_return core::Error("boom");
  }
  asio::awaitable<void> ProcessDueAvailability() override { co_return; }
  std::optional<std::chrono::steady_clock::time_point> NextAvailabilityDue() const override {
    return std::nullopt;
  }
  asio::awaitable<std::expected<std::optional<std::string>, core::Error>>
  ProcessNextHeartBeatAvailability(const std::optional<std::string>&) override {
    co_return std::unexpected(core::Error("boom"));
  }
  const repository::AvailabilityTable& DevicesAvailability() const override { return availability; }
  std::optional<core::Error> RemoveDevice(const domain::Device&) override { return {}; }
  void SetOutgoingChannel(repository::OutgoingChannelPtr) override {}

  // Members, because the accessors above return references and a local table would be gone by the
  // time the caller reads it.
  repository::StatusTable table;
  repository::AvailabilityTable availability;
};

TEST(UseCaseWarnings, EveryRepositoryFailureEndsInOneWarning) {
  auto repo = std::make_shared<FailingRepository>();
  CapturedLog log;
  RecordingPublisher publisher;
  // One event serves four use cases: Device is there for the state change and CallerIDNum for the
  // others. The "boom" expected from each shows that the event was accepted and the repository
  // reached.
  const core::EventMap event = {{"Device", "PJSIP/1"}, {"CallerIDNum", "1"}};
  auto run = [&](asio::awaitable<void> useCase) {
    publisher.Run([](asio::awaitable<void> run) -> asio::awaitable<std::optional<core::Error>> {
      co_await std::move(run);
      co_return std::nullopt;
    }(std::move(useCase)));
  };
  // The function object made here is a temporary, but it lives until the whole expression ends,
  // and by then run has finished the coroutine that may still use it.
  run(NewDialBeginUseCase(repo)(log.logger, event));
  run(NewHangupUseCase(repo)(log.logger, event));
  run(NewBridgeEnterUseCase(repo)(log.logger, event));
  run(NewDeviceStateChangeUseCase(repo)(log.logger, event));
  run(NewFullInfoUseCase(repo)(log.logger, {nullptr}));
  const HeartBeatFunc heartBeat = NewHeartBeatUseCase(repo);
  // The topology fails first, so this stops at Start with one warning and Next is not reached.
  // That is why Next gets a run of its own below.
  run(WholeHeartBeat(heartBeat, log.logger));
  // Starts as if the status of 101 had just been sent, so that a failed step has a position it
  // could wrongly change.
  HeartBeatProgress progress{"101"};
  run([](const HeartBeatFunc& heartBeat, const core::Logger& logger,
         HeartBeatProgress& progress) -> asio::awaitable<void> {
    // EXPECT and not ASSERT, since ASSERT contains a plain return, which a coroutine does not
    // allow.
    EXPECT_FALSE(co_await heartBeat.Next(logger, progress)) << "a failed step ends the heartbeat";
  }(heartBeat, log.logger, progress));
  // The position stays at the last number that really went out.
  EXPECT_EQ(progress.lastSent, "101");

  const std::string fields = R"("component":"handler","event":{"CallerIDNum":"1",)"
                             R"("Device":"PJSIP/1"},"error":"boom"})"
                             "\n";
  // The report and the heartbeat are not started by a PBX event, so their warnings have no "event"
  // field.
  const std::string handlerBoom = R"("component":"handler","error":"boom"})"
                                  "\n";
  // Seven lines in the order of the runs above: four for events, one for the report and two for
  // the heartbeat, the first from Start and the second from Next.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                R"({"level":"warn","msg":"cannot process DIAL_BEGIN event",)" + fields,
                R"({"level":"warn","msg":"cannot process HANGUP event",)" + fields,
                R"({"level":"warn","msg":"cannot process BRIDGE_ENTER event",)" + fields,
                R"({"level":"warn","msg":"cannot process DEVICE_STATE_CHANGE event",)" + fields,
                R"({"level":"warn","msg":"cannot send FULL_INFO message",)" + handlerBoom,
                R"({"level":"warn","msg":"can not HEARTBEAT",)" + handlerBoom,
                R"({"level":"warn","msg":"can not HEARTBEAT",)" + handlerBoom,
            }));
}

// The recorded session in which 103 calls 101 while 101 talks to 102, replayed event by event.
TEST_F(UseCaseTest, RecordedOverlappingCalls) {
  for (const core::EventMap& event : telquist::testing::CaptureMessages("two-calls-overlap")) {
    // The capture also holds the PBX's answers, which have no "Event" and would make Dispatch
    // throw.
    if (event.contains("Event")) Dispatch(event);
  }
  // Each side of a call shows the id of its own channel: 101 reports .15 and 102 reports .16 for
  // the same call, with equal initiator and participants. In the second call 103 reports .17 and
  // 101 reports .18.
  constexpr std::string_view c15 =
      R"({"id":"1797302802.15","initiator":"101","participants":["102","101"]})";
  constexpr std::string_view c16 =
      R"({"id":"1797302802.16","initiator":"101","participants":["102","101"]})";
  constexpr std::string_view c17 =
      R"({"id":"1797302804.17","initiator":"103","participants":["101","103"]})";
  constexpr std::string_view c18 =
      R"({"id":"1797302804.18","initiator":"103","participants":["101","103"]})";
  // Repeated bodies are part of the expectation, since a state change is published even when it
  // alters nothing. A dial publishes the caller first and then the other side, which stays IDLE
  // with the call already listed until its own RINGING arrives. INUSE alone does not turn DIALING
  // or RINGING into TALKING; BridgeEnter does. While 101 talks, the second call only joins its
  // list, and hanging that line up removes .18 and leaves it TALKING with .15.
  EXPECT_EQ(Bodies(), (std::vector<std::string>{
                          StatusBody("101", "DIALING", {c15}),       // DialBegin 101 -> 102
                          StatusBody("102", "IDLE", {c16}),          //
                          StatusBody("102", "RINGING", {c16}),       // 102 RINGING
                          StatusBody("101", "DIALING", {c15}),       // 101 INUSE
                          StatusBody("102", "RINGING", {c16}),       // 102 INUSE
                          StatusBody("102", "TALKING", {c16}),       // BridgeEnter 102
                          StatusBody("101", "TALKING", {c15}),       // BridgeEnter 101
                          StatusBody("103", "DIALING", {c17}),       // DialBegin 103 -> 101
                          StatusBody("101", "TALKING", {c15, c18}),  //
                          StatusBody("101", "TALKING", {c15, c18}),  // 101 RINGINUSE
                          StatusBody("103", "DIALING", {c17}),       // 103 INUSE
                          StatusBody("101", "TALKING", {c15, c18}),  // 101 INUSE
                          StatusBody("101", "TALKING", {c15, c18}),  // BridgeEnter 101
                          StatusBody("103", "TALKING", {c17}),       // BridgeEnter 103
                          StatusBody("101", "TALKING", {c15}),       // Hangup 101 (second line)
                          StatusBody("103", "IDLE"),                 // Hangup 103
                          StatusBody("103", "IDLE"),                 // 103 NOT_INUSE
                          StatusBody("102", "IDLE"),                 // Hangup 102
                          StatusBody("102", "IDLE"),                 // 102 NOT_INUSE
                          StatusBody("101", "IDLE"),                 // Hangup 101
                          StatusBody("101", "IDLE"),                 // 101 NOT_INUSE
                      }));
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace telquist::usecase
