#include "handler/handler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "component/asterisk/asterisk.hpp"
#include "core/select.hpp"
#include "fixture.hpp"
#include "handler/phone_book.hpp"
#include "support/ami_capture.hpp"
#include "support/inbox.hpp"
#include "support/run_async.hpp"
#include "support/scripted_pbx.hpp"

namespace telquist::handler {
namespace {

using namespace std::chrono_literals;
using telquist::testing::ScriptedPbx;
using testing::CapturedLog;
using testing::Inbox;
using testing::QueueKeepingBroker;
using testing::TestService;

// Upper bound for things that are expected to happen. A wait returns as soon as its item arrives,
// so a passing test does not spend these seconds.
constexpr auto kWait = 5s;

// The third record gives its phone number and location ID as YAML integers on purpose: the start
// test expects them back as the texts "103" and "3". The text ends with a newline so that further
// sections can be appended.
const std::string kDevices =
    "devices:\n"
    "  - {phone-number: \"101\", fullname: Alice, location-id: \"1\", location-type: BOOTH, "
    "type: SIP}\n"
    "  - {phone-number: \"102\", fullname: Bob <b&b>, location-id: \"2\", location-type: BOOTH, "
    "type: SIP}\n"
    "  - {phone-number: 103, fullname: Carol, location-id: 3, location-type: OFFICE, type: SIP}\n";
const std::string kLocation = "location: {concession: 1, network: 2, plaza: 3, instance: 4}\n";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a parse failure
// the caller goes on with an empty tree, and the test is already marked as failed.
core::config::ConfigTree Tree(const std::string& yaml) {
  auto tree = core::config::ConfigTree::FromYaml(yaml);
  EXPECT_TRUE(tree.has_value()) << yaml;
  return tree.value_or(core::config::ConfigTree());
}

TEST(HandlerComponentTest, IsTheLastComponentWithoutFlags) {
  const auto handler = ServiceHandler();
  EXPECT_EQ(handler->ID(), "handler");
  EXPECT_EQ(handler->DependsOn(), (std::vector<std::string>{"rabbitmq-broker", "asterisk"}));
  EXPECT_TRUE(handler->Flags().empty());
}

struct ConfigureCase {
  const char* name;
  std::string yaml;
  const char* error;  // none: accepted
};

// Pins the order of the checks as well as their texts: with both sections missing, the devices
// error is the one returned, and the send interval is judged with both sections present. A
// "devices:" key without a value counts as missing.
TEST(HandlerComponentTest, ConfigureNeedsDevicesAndLocation) {
  const ConfigureCase cases[] = {
      {"both", kDevices + kLocation, nullptr},
      {"no devices", kLocation, "missing devices section in config file"},
      {"devices null", "devices:\n" + kLocation, "missing devices section in config file"},
      {"no location", kDevices, "missing location section in config file"},
      {"neither", "send-interval: 10\n", "missing devices section in config file"},
      {"empty file", "", "missing devices section in config file"},
      {"a bad send interval after the sections", kDevices + kLocation + "send-interval: 0\n",
       "invalid send-interval in config file: want a whole number of seconds from 1 to "
       "1000000000"},
  };
  asio::io_context io;
  CapturedLog log(io.get_executor(), kWait);
  TestService service(log.logger);
  for (const auto& c : cases) {
    const auto error = ServiceHandler()->Configure(service, Tree(c.yaml));
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is exactly when
      // the error holds a value, so reading its text here never touches an empty optional.
      EXPECT_FALSE(error.has_value()) << c.name << ": " << error->Text();
    } else {
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_EQ(error->Text(), c.error) << c.name;
    }
  }
}

struct IntervalCase {
  const char* yaml;
  std::optional<std::chrono::seconds> interval;  // none: refused
};

// Fractions are cut, not rounded, and the range applies to the result: 2.5 gives 2 and 1.9 gives
// 1, but 0.5 becomes 0 and is refused. A missing key or one without a value takes the 30 second
// default, while an empty text in quotes is refused.
TEST(HandlerComponentTest, SendIntervalIsWholeSeconds) {
  const IntervalCase cases[] = {
      {"", 30s},
      {"send-interval:", 30s},
      {"send-interval: 10", 10s},
      {"send-interval: 2.5", 2s},
      {"send-interval: 1.9", 1s},
      {"send-interval: \"10\"", 10s},
      {"send-interval: \"2.5\"", 2s},
      {"send-interval: 1", 1s},
      {"send-interval: 1000000000", 1000000000s},
      // A ticker needs a positive period.
      {"send-interval: 0", std::nullopt},
      {"send-interval: 0.5", std::nullopt},
      {"send-interval: -5", std::nullopt},
      {"send-interval: 1000000001", std::nullopt},
      {"send-interval: 1e30", std::nullopt},
      // A unit would be read as a duration and then taken as seconds once more.
      {"send-interval: 10s", std::nullopt},
      {"send-interval: 1m", std::nullopt},
      {"send-interval: \"\"", std::nullopt},
      {"send-interval: ten", std::nullopt},
      {"send-interval: true", std::nullopt},
      {"send-interval: [10]", std::nullopt},
  };
  for (const auto& c : cases) {
    core::config::ConfigTree tree = Tree(c.yaml);
    // The default has to be set before SendInterval reads the tree, since the first two cases get
    // their 30 seconds from it.
    tree.SetDefault("send-interval", core::config::ConfigValue{kDefaultSendInterval});
    const auto interval = SendInterval(tree);
    if (c.interval) {
      ASSERT_TRUE(interval.has_value()) << c.yaml << ": " << interval.error().Text();
      EXPECT_EQ(*interval, *c.interval) << c.yaml;
    } else {
      ASSERT_FALSE(interval.has_value()) << c.yaml << " gave " << interval->count();
      EXPECT_EQ(interval.error().Text(), kErrSendInterval) << c.yaml;
    }
  }
}

TEST(PhoneBookJsonTest, TwoSpaceIndentedWithHtmlSafeText) {
  const std::vector<domain::Device> devices = {{"101", "Bob <b&b>", "1", "BOOTH", "SIP"}};
  EXPECT_EQ(DevicesJSON(devices),
            "[\n"
            "  {\n"
            "    \"phone_number\": \"101\",\n"
            "    \"fullname\": \"Bob \\u003cb\\u0026b\\u003e\",\n"
            "    \"location_id\": \"1\",\n"
            "    \"location_type\": \"BOOTH\",\n"
            "    \"type\": \"SIP\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(DevicesJSON({}), "[]");
  EXPECT_EQ(StatusJSON({}), "{}");
}

// The handler with the real PBX component in front of a scripted PBX, and a broker component
// that only keeps the loop's queues.
class HandlerStartTest : public ::testing::Test {
 protected:
  HandlerStartTest()
      : pbx(io.get_executor()),
        log(io.get_executor(), kWait),
        service(std::make_shared<TestService>(log.logger)),
        asteriskComponent(asterisk::Create(io.get_executor())),
        broker(std::make_shared<QueueKeepingBroker>(io.get_executor())),
        printed(io.get_executor()),
        running(std::make_shared<core::RunningComponents>(io.get_executor())),
        handlerReady(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        pbxReady(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        stop(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        errors(core::MakeChannel<core::Error>(io.get_executor(), 0)),
        finished(io.get_executor()) {
    // Notes how many log lines exist at the moment of each print, which lets a test prove the
    // order of logging and printing afterwards. The callback captures this, so the fixture must
    // outlive the handler's run.
    handler = ServiceHandler([this](std::string_view text) {
      output.emplace_back(text);
      linesBeforePrint.push_back(log.all.size());
      printed.Put(std::string(text));
    });
    (void)service->AddComponent(asteriskComponent, {});
    (void)service->AddComponent(broker, {});
  }

  // Answers PJSIPShowEndpoint with the captured replies: "no such endpoint" for `unknown`.
  void PbxKnowsAllBut(std::set<std::string> unknown) {
    // The recorded replies carry the ActionIDs q-101 and q-999. Each is replaced by the ID of the
    // action being answered, because an AMI client matches a reply to its request by that ID.
    const auto exchanges = telquist::testing::ReadExchanges("endpoint-query");
    pbx.On("PJSIPShowEndpoint", [known = exchanges.at(1).reply, missing = exchanges.at(2).reply,
                                 unknown](const ami::Message& action) {
      return unknown.contains(action.at("Endpoint"))
                 ? telquist::testing::WithActionID(missing, "q-999", action.at("ActionID"))
                 : telquist::testing::WithActionID(known, "q-101", action.at("ActionID"));
    });
  }

  // Both components read the same tree. A failing ASSERT leaves only this method, so the test that
  // called it carries on, though marked as failed.
  void Configure(const std::string& port, const std::string& sections = kDevices + kLocation) {
    const auto yaml = "asterisk:\n  host: 127.0.0.1\n  port: " + port +
                      "\n  username: telquist\n  password: pw\n" + sections;
    ASSERT_FALSE(asteriskComponent->Configure(*service, Tree(yaml)).has_value());
    ASSERT_FALSE(handler->Configure(*service, Tree(yaml)).has_value());
  }

  void StartPbxComponent() {
    // Counted before the coroutine is spawned, so the component's Done at the end of its run
    // always has an entry to take off.
    running->Add();
    asio::co_spawn(io, asteriskComponent->Initialize(running, pbxReady, stop, errors),
                   [](const std::exception_ptr& e) { EXPECT_FALSE(e); });
  }

  // The completion callback runs whether the coroutine returns or throws, so waiting on finished
  // ends in both cases and the exception shows up as a failure of its own.
  void StartHandler() {
    running->Add();
    asio::co_spawn(io, handler->Initialize(running, handlerReady, stop, errors),
                   [this](const std::exception_ptr& e) {
                     EXPECT_FALSE(e) << "the run ended with an exception";
                     finished.Put(1);
                   });
  }

  // The cleanup closes stop so that spawned components can end, then stops the AMI client and the
  // scripted PBX. The client is tested for null because a test may never start the PBX component.
  // Some bodies close stop themselves, so closing it has to work a second time.
  void Run(std::function<asio::awaitable<void>()> body) {
    telquist::testing::RunAsync(io, std::move(body), [this] {
      stop->Close();
      auto api = std::dynamic_pointer_cast<asterisk::PBX>(asteriskComponent);
      if (api->Client()) api->Client()->Stop();
      pbx.Stop();
    });
  }

  // Waits for the PBX component's first login.
  asio::awaitable<bool> LoggedIn() { co_return co_await log.Logged(R"("msg":"connected")"); }

  // Ready, or the error the handler sent instead.
  asio::awaitable<bool> Ready() {
    // Waits on both channels at once: a handler that fails while starting sends an error and no
    // ready, and waiting for ready alone would hide the reason. Ready counts whether the channel
    // was closed or given an item.
    auto [ready, error] = co_await core::Select(*handlerReady, *errors);
    if (error.item) ADD_FAILURE() << "the handler failed: " << error.item->Text();
    co_return ready.closed || ready.item.has_value();
  }

  // Declared first because the members below are built on its executor. Members are destroyed in
  // reverse order, so the context also outlives them.
  asio::io_context io;
  ScriptedPbx pbx;
  CapturedLog log;
  std::shared_ptr<TestService> service;
  core::ComponentPtr asteriskComponent;
  std::shared_ptr<QueueKeepingBroker> broker;
  core::ComponentPtr handler;
  std::vector<std::string> output;
  std::vector<std::size_t> linesBeforePrint;  // log lines written before each document
  Inbox<std::string> printed;
  std::shared_ptr<core::RunningComponents> running;
  core::SignalPtr handlerReady;
  core::SignalPtr pbxReady;
  core::SignalPtr stop;
  core::ChannelPtr<core::Error> errors;
  Inbox<int> finished;
};

// Each device is asked about once, in order; the unknown ones are logged and dropped; ready comes
// after the printing and the loop's start; stop ends the run.
TEST_F(HandlerStartTest, UnknownEndpointsLeaveThePhoneBook) {
  PbxKnowsAllBut({"101", "102"});
  Configure(pbx.Port());
  StartPbxComponent();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    (void)co_await pbx.Actions().Next(kWait);  // the Login
    // Started only after the login, because without a session the check drops nothing. The Login
    // action was taken off the queue just before, which leaves the endpoint queries to be read
    // below.
    StartHandler();
    CO_ASSERT_TRUE(co_await Ready());
    // Ready came after the printing and after the loop had wired itself up.
    EXPECT_EQ(output.size(), 2u);
    EXPECT_EQ(broker->tag, "telquist");
    EXPECT_EQ(log.CountLogged(R"("msg":"start process")"), 1u);

    std::vector<std::string> asked;
    // Drains the recorded actions until none arrives for 100 ms. Ready has already come, so the
    // endpoint queries were sent earlier, and a device asked about twice would show up in the
    // list.
    for (;;) {
      const auto action = co_await pbx.Actions().Next(100ms);
      if (!action) break;
      if (action->at("Action") == "CoreShowChannels") continue;  // the loop's, after the login
      EXPECT_EQ(action->at("Action"), "PJSIPShowEndpoint");
      asked.push_back(action->at("Endpoint"));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"101", "102", "103"}));

    const std::string unknown = R"("msg":"endpoint can't retrieved from pbx")";
    EXPECT_EQ(log.CountLogged(unknown), 2u);
    EXPECT_EQ(
        log.CountLogged(unknown + R"(,"service":"telquist","component":"handler",)"
                                  R"("phone-number":"101","fullname":"Alice","location-id":"1",)"
                                  R"("location-type":"BOOTH","type":"SIP"})"),
        1u);
    // The log keeps <b&b> as it is, unlike the phone book document, which escapes it. The closing
    // brace in the pattern also pins that no further field follows.
    EXPECT_EQ(
        log.CountLogged(unknown + R"(,"service":"telquist","component":"handler",)"
                                  R"("phone-number":"102","fullname":"Bob <b&b>",)"
                                  R"("location-id":"2","location-type":"BOOTH","type":"SIP"})"),
        1u);
    EXPECT_EQ(log.CountLogged(R"("msg":"'phone book' created successfully")"), 1u);

    // Stops the body before the indexing below; the EXPECT on the same size further up would let
    // it run on.
    CO_ASSERT_TRUE(output.size() == 2);
    EXPECT_EQ(output[0],
              "[\n  {\n    \"phone_number\": \"103\",\n    \"fullname\": \"Carol\",\n"
              "    \"location_id\": \"3\",\n    \"location_type\": \"OFFICE\",\n"
              "    \"type\": \"SIP\"\n  }\n]\n");
    EXPECT_EQ(output[1],
              "{\n  \"103\": {\n    \"phone_number\": \"103\",\n    \"status\": \"IDLE\",\n"
              "    \"calls\": []\n  }\n}\n");
    // The announcement is the last log line before the documents.
    CO_ASSERT_TRUE(linesBeforePrint.size() == 2 && linesBeforePrint[0] > 0);
    // Equal counts mean that nothing was logged between the two documents. With 5 lines logged
    // before the first print, the announcement must be at index 4; the check for more than zero
    // keeps that subtraction from wrapping around.
    EXPECT_EQ(linesBeforePrint[0], linesBeforePrint[1]);
    EXPECT_NE(log.all[linesBeforePrint[0] - 1].find("'phone book' created successfully"),
              std::string::npos);

    stop->Close();
    const auto end = co_await finished.Next(kWait);
    CO_ASSERT_TRUE(end.has_value());
  });
}

// An empty phone book is no error: the handler still becomes ready and prints both documents, an
// empty array and an empty object.
TEST_F(HandlerStartTest, EveryDeviceUnknownPrintsEmptyDocuments) {
  PbxKnowsAllBut({"101", "102", "103"});
  Configure(pbx.Port());
  StartPbxComponent();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    StartHandler();
    CO_ASSERT_TRUE(co_await Ready());
    EXPECT_EQ(output, (std::vector<std::string>{"[]\n", "{}\n"}));
    EXPECT_EQ(log.CountLogged("endpoint can't retrieved from pbx"), 3u);
  });
}

// Started before any AMI session (here: no PBX listens at all), the check keeps every device.
TEST_F(HandlerStartTest, UnreachablePbxKeepsEveryDevice) {
  std::string closedPort;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block, so
    // the number stays known while nothing listens there and the connection attempt fails.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = std::to_string(probe.local_endpoint().port());
  }
  Configure(closedPort);
  StartPbxComponent();
  Run([&]() -> asio::awaitable<void> {
    (void)co_await pbxReady->Receive();  // put or closed: ready either way
    StartHandler();
    CO_ASSERT_TRUE(co_await Ready());
    EXPECT_EQ(log.CountLogged("endpoint can't retrieved from pbx"), 0u);
    CO_ASSERT_TRUE(output.size() == 2);
    // The quotes belong to the search text, so a number matches only as a whole JSON string and
    // not as part of a longer one.
    for (const char* number : {"\"101\"", "\"102\"", "\"103\""}) {
      EXPECT_NE(output[0].find(number), std::string::npos) << number;
      EXPECT_NE(output[1].find(number), std::string::npos) << number;
    }
  });
}

// An exception that ends the processing loop ends the service: it is logged and reported on the
// error queue, while the handler's run goes on until the stop comes.
TEST_F(HandlerStartTest, AFailedLoopIsReportedAsTheHandlersError) {
  // Has to be set before the handler starts, since Consume reads it when the loop wires itself up.
  // The PBX component is not started here, as the fault lies in the broker call.
  broker->failConsume = true;
  Configure(pbx.Port());
  Run([&]() -> asio::awaitable<void> {
    StartHandler();
    const auto ready = co_await handlerReady->Receive();
    EXPECT_FALSE(ready.has_value()) << "ready closes";
    const auto error = co_await errors->Receive();
    CO_ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Text(), "processing loop failed: consume refused");
    EXPECT_EQ(log.CountLogged(R"({"level":"error",)"), 1u);
    EXPECT_EQ(log.CountLogged(R"("msg":"processing loop failed","service":"telquist",)"
                              R"("component":"handler","error":"consume refused"})"),
              1u);
    // Still 1 after the error: the loop's failure does not end the handler's own run. Only closing
    // stop brings the count to 0, which is checked once finished has reported.
    EXPECT_EQ(running->Count(), 1u);
    stop->Close();
    const auto end = co_await finished.Next(kWait);
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_EQ(running->Count(), 0u);
  });
}

struct StartFailureCase {
  const char* name;
  std::string sections;
  bool withBroker;
  std::string error;
  std::size_t printed;  // documents printed before the failure
};

// A failing step sends its error, never signals ready and closes the run's account.
TEST(HandlerStartFailureTest, ErrorsInsteadOfReady) {
  const StartFailureCase cases[] = {
      {"devices not records", "devices: [a, b]\n" + kLocation, true,
       "2 error(s) decoding:\n\n* line 1: 'devices[0]' expected a mapping, got text\n"
       "* line 1: 'devices[1]' expected a mapping, got text",
       0},
      {"location not a record", kDevices + "location: 5\n", true,
       "1 error(s) decoding:\n\n* line 5: 'location' expected a mapping, got an integer", 0},
      {"location numbers not numbers", kDevices + "location: {plaza: north}\n", true,
       "1 error(s) decoding:\n\n* line 5: 'location.plaza' cannot parse \"north\" as an integer",
       0},
      {"no broker component", kDevices + kLocation, false, "missing component: [rabbitmq-broker]",
       2},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    CapturedLog log(io.get_executor(), kWait);
    auto service = std::make_shared<TestService>(log.logger);
    (void)service->AddComponent(asterisk::Create(io.get_executor()), {});
    if (c.withBroker) {
      (void)service->AddComponent(std::make_shared<QueueKeepingBroker>(io.get_executor()), {});
    }
    std::vector<std::string> output;
    auto handler = ServiceHandler([&output](std::string_view text) { output.emplace_back(text); });
    // Configure accepts even the malformed sections, because it only asks whether they are
    // present. Their shape is found out when Initialize decodes them.
    ASSERT_FALSE(handler->Configure(*service, Tree(c.sections)).has_value()) << c.name;
    auto running = std::make_shared<core::RunningComponents>(io.get_executor());
    auto ready = core::MakeChannel<core::Empty>(io.get_executor(), 1);
    auto stop = core::MakeChannel<core::Empty>(io.get_executor(), 1);
    auto errors = core::MakeChannel<core::Error>(io.get_executor(), 0);
    running->Add();
    asio::co_spawn(io, handler->Initialize(running, ready, stop, errors),
                   [](const std::exception_ptr& e) { EXPECT_FALSE(e); });
    telquist::testing::RunAsync(io, [&]() -> asio::awaitable<void> {
      const auto error = co_await errors->Receive();
      CO_ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->Text(), c.error) << c.name;
      EXPECT_TRUE(ready->IsOpen()) << c.name;
      // Unlike after a loop failure, the run is over by the time the error has been received, so
      // no stop is needed for the count to reach 0.
      EXPECT_EQ(running->Count(), 0u) << c.name;
      EXPECT_EQ(output.size(), c.printed) << c.name;
    });
  }
}

}  // namespace
}  // namespace telquist::handler
