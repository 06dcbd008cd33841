#include "component/asterisk/asterisk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ami/parser.hpp"
#include "core/logger.hpp"
#include "core/running_components.hpp"
#include "support/ami_capture.hpp"
#include "support/captured_log.hpp"
#include "support/inbox.hpp"
#include "support/logger_only_service.hpp"
#include "support/run_async.hpp"
#include "support/scripted_pbx.hpp"

namespace telquist::asterisk {
namespace {

using namespace std::chrono_literals;
using core::EventMap;
using telquist::testing::Inbox;
using telquist::testing::LoggerOnlyService;
using telquist::testing::ScriptedPbx;

constexpr auto kWait = 5s;
constexpr const char* kStopMessages[] = {"shutdown signal received...", "disconnecting...",
                                         "disconnected"};
constexpr const char* kListedEndpoints[] = {"101", "102", "103"};

std::string Yaml(const std::string& port,
                 const std::string& extra = "  username: recorder\n  password: s3cret\n") {
  return "asterisk:\n  host: 127.0.0.1\n  port: " + port + "\n" + extra;
}

// One PBX component with a scripted PBX, a log that tests can wait on, and the signals of its
// run.
class AsteriskTest : public ::testing::Test {
 protected:
  explicit AsteriskTest(core::LogLevel level = core::LogLevel::kDebug)
      : pbx(io.get_executor()),
        log(io.get_executor(), kWait, level),
        finished(io.get_executor()),
        running(std::make_shared<core::RunningComponents>(io.get_executor())),
        ready(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        stop(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        errors(core::MakeChannel<core::Error>(io.get_executor(), 0)) {
    service = std::make_unique<LoggerOnlyService>(log.logger);
    component = Create(io.get_executor());
    api = std::dynamic_pointer_cast<PBX>(component);
  }

  std::optional<core::Error> Configure(const std::string& yaml) {
    auto tree = core::config::ConfigTree::FromYaml(yaml);
    EXPECT_TRUE(tree.has_value());
    return component->Configure(*service, *tree);
  }

  void Start() {
    running->Add();
    asio::co_spawn(io, component->Initialize(running, ready, stop, errors),
                   [this](std::exception_ptr e) {
                     EXPECT_FALSE(e) << "the run ended with an exception";
                     finished.Put(1);
                   });
  }

  void Run(std::function<asio::awaitable<void>()> body) {
    telquist::testing::RunAsync(io, std::move(body), [this] {
      stop->Close();
      if (api->Client()) api->Client()->Stop();
      pbx.Stop();
    });
  }

  asio::io_context io;
  ScriptedPbx pbx;
  telquist::testing::CapturedLog log;
  Inbox<int> finished;
  std::unique_ptr<LoggerOnlyService> service;
  core::ComponentPtr component;
  PBXPtr api;
  std::shared_ptr<core::RunningComponents> running;
  core::SignalPtr ready;
  core::SignalPtr stop;
  core::ChannelPtr<core::Error> errors;
};

TEST_F(AsteriskTest, IsAComponentWithoutDependenciesOrFlags) {
  EXPECT_EQ(component->ID(), "asterisk");
  EXPECT_TRUE(component->DependsOn().empty());
  EXPECT_TRUE(component->Flags().empty());
  EXPECT_EQ(api->Consume(nullptr), api->Consume(errors)) << "one stream for every caller";
  EXPECT_EQ(api->Client(), nullptr);
}

TEST_F(AsteriskTest, ConfigurationIsRequiredAndKept) {
  const auto missing = Configure("rabbitmq-broker:\n  uri: amqp://x\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Text(), "missing configuration for component: asterisk");
  const auto notAMapping = Configure("asterisk: 5038\n");
  ASSERT_TRUE(notAMapping.has_value());
  EXPECT_EQ(notAMapping->Text(), "missing configuration for component: asterisk");

  const auto undecodable = Configure("asterisk:\n  host: [a, b]\n");
  ASSERT_TRUE(undecodable.has_value());
  core::config::ConfigTree section =
      *core::config::ConfigTree::FromYaml("asterisk:\n  host: [a, b]\n")->Sub("asterisk");
  asteriskConfig direct;
  EXPECT_EQ(undecodable->Text(), section.Decode(direct)->Text()) << "the decoder's error as it is";

  EXPECT_FALSE(Configure(Yaml("5038")).has_value());
  const auto* host = api->Config().ValueAt("host");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(std::get<std::string>(host->value), "127.0.0.1");
}

// The component is ready while no PBX answers; each failed attempt is logged.
TEST_F(AsteriskTest, ReadyBeforeAnySession) {
  std::string closedPort;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = std::to_string(probe.local_endpoint().port());
  }
  ASSERT_FALSE(Configure(Yaml(closedPort)));
  Start();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await ready->Receive()).has_value());
    CO_ASSERT_TRUE(co_await log.Logged(R"("level":"info")", R"("msg":"connecting...")",
                                       R"("component":"asterisk")", R"("host":"127.0.0.1")",
                                       R"("port":")" + closedPort + "\""));
    // Each says where and why, as the system says it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      CO_ASSERT_TRUE(
          co_await log.Logged(R"("level":"warn")", R"("msg":"connection error")",
                              R"("reason":"AMI Reconnect failed","host":"127.0.0.1","port":")" +
                                  closedPort + R"(","error":"Connection refused"})"));
    }
    EXPECT_FALSE(api->Client()->Connected());
    stop->Close();
    CO_ASSERT_TRUE((co_await finished.Next(kWait)).has_value());
    EXPECT_EQ(running->Count(), 0u);
    for (const char* message : kStopMessages) {
      EXPECT_EQ(log.CountLogged(std::string(R"("msg":")") + message + "\""), 1u) << message;
    }
  });
}

struct LoginCase {
  const char* name;
  std::string settings;  // the lines of the section after host and port
  std::string username;
  std::string secret;
};

// What reaches the PBX's Login from the configuration: the secret as written, or read from a
// file or from the service manager's credentials.
TEST_F(AsteriskTest, LoginCarriesTheConfiguredOrDefaultUser) {
  const std::string credentials = ::testing::TempDir() + "asterisk-credentials";
  std::filesystem::create_directories(credentials);
  const std::string file = credentials + "/ami-password";
  std::ofstream(file, std::ios::trunc) << "from a file\nnot this\n";
  ::chmod(file.c_str(), 0600);
  ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
  const LoginCase cases[] = {
      {"password-file, a path", "  username: r\n  password-file: " + file + "\n", "r",
       "from a file"},
      {"password-file, a credential", "  username: r\n  password-file: ami-password\n", "r",
       "from a file"},
      {"absent", "  password: pw\n", "guest", "pw"},
      {"present but empty", "  username: \"\"\n  password: pw\n", "admin", "pw"},
      {"given", "  username: recorder\n  password: pw\n", "recorder", "pw"},
      {"no password", "  username: recorder\n", "recorder", ""},
      {"keys without regard to case", "  UserName: Rec\n  PASSWORD: pw\n", "Rec", "pw"},
  };
  Run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto one = Create(io.get_executor());
      auto tree = core::config::ConfigTree::FromYaml(Yaml(pbx.Port(), c.settings));
      CO_ASSERT_TRUE(tree.has_value());
      CO_ASSERT_TRUE(!one->Configure(*service, *tree).has_value());
      auto oneStop = core::MakeChannel<core::Empty>(io.get_executor(), 1);
      running->Add();
      asio::co_spawn(io,
                     one->Initialize(running, core::MakeChannel<core::Empty>(io.get_executor(), 1),
                                     oneStop, errors),
                     [](const std::exception_ptr& e) { EXPECT_FALSE(e); });
      const auto login = co_await pbx.Actions().Next(kWait);
      CO_ASSERT_TRUE(login.has_value());
      EXPECT_EQ(login->at("Username"), c.username) << c.name;
      EXPECT_EQ(login->at("Secret"), c.secret) << c.name;
      oneStop->Close();
      std::dynamic_pointer_cast<PBX>(one)->Client()->Stop();
    }
  });
  ::unsetenv("CREDENTIALS_DIRECTORY");
}

// A secret both written and named by password-file, or a file still holding the placeholder, is
// refused naming the keys and the file; the secret itself is never named.
TEST_F(AsteriskTest, PasswordFileRefusals) {
  const std::string file = ::testing::TempDir() + "asterisk-placeholder";
  std::ofstream(file, std::ios::trunc) << "CHANGE-ME\n";
  ::chmod(file.c_str(), 0600);
  const std::pair<std::string, std::string> cases[] = {
      {"  password: hunter2\n  password-file: " + file + "\n",
       "asterisk: password and password-file are both set; set one of them"},
      {"  password-file: " + file + "\n",
       "asterisk.password-file still holds the placeholder CHANGE-ME: put the AMI user's secret "
       "in " +
           file},
  };
  for (const auto& [settings, expected] : cases) {
    auto one = Create(io.get_executor());
    auto tree = core::config::ConfigTree::FromYaml("asterisk:\n" + settings);
    ASSERT_TRUE(tree.has_value());
    const auto error = one->Configure(*service, *tree);
    ASSERT_TRUE(error.has_value()) << settings;
    EXPECT_EQ(error->Text(), expected);
  }
}

// With host and port empty the PBX is looked for at 127.0.0.1:5038, while the log shows the
// texts as configured.
TEST_F(AsteriskTest, EmptyHostAndPortMeanTheLocalDefaultPort) {
  std::unique_ptr<ScriptedPbx> local;
  try {
    local = std::make_unique<ScriptedPbx>(io.get_executor(), 5038);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 5038 is taken on this machine";
  }
  ASSERT_FALSE(Configure("asterisk:\n  host: \"\"\n  port: \"\"\n  password: pw\n"));
  Start();
  Run([&]() -> asio::awaitable<void> {
    const auto login = co_await local->Actions().Next(kWait);
    CO_ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->at("Action"), "Login");
    EXPECT_EQ(log.CountLogged(R"("msg":"connecting...")"), 1u);
    EXPECT_EQ(log.CountLogged(R"("host":"","port":"")"), 1u);
    local->Stop();
  });
}

// Only the call and channel events the statuses come from and "Connected" enter the stream: not
// the other events of a call (Newchannel, VarSet, Newexten, ...), not the response to an action.
// Event names match without regard to case and stay as sent.
TEST_F(AsteriskTest, StreamCarriesTheCallEventsAndConnected) {
  const auto exchanges = telquist::testing::ReadExchanges("endpoint-query");
  pbx.On("PJSIPShowEndpoint", [known = exchanges.at(1).reply](const ami::Message& action) {
    return telquist::testing::WithActionID(known, "q-101", action.at("ActionID"));
  });
  const std::string call = telquist::testing::ReadCapture("call-answered");
  const std::string callEvents =
      call.substr(call.find("Event: Newchannel"),
                  call.find("Response: Goodbye") - call.find("Event: Newchannel"));
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  auto stream = api->Consume(errors);
  Start();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    const bool known = co_await api->CheckEndpoint("101");
    EXPECT_TRUE(known);
    pbx.Send(callEvents + "Event: hAnGuP\r\nUniqueid: odd\r\nCallerIDNum: 103\r\n\r\n");

    std::vector<std::string> expected;
    {
      ami::Parser parser;
      parser.Feed(callEvents);
      ami::Message m;
      while (parser.Next(m) == ami::Parser::Result::kMessage) {
        const std::string& name = m.at("Event");
        if (name == "DialBegin" || name == "Hangup" || name == "BridgeEnter" ||
            name == "DeviceStateChange" || name == "BridgeLeave" || name == "DialEnd" ||
            name == "Newstate" || name == "NewConnectedLine") {
          expected.push_back(name + "/" +
                             (m.contains("Uniqueid") ? m.at("Uniqueid") : m.at("Device")));
        }
      }
      expected.push_back("hAnGuP/odd");
    }
    CO_ASSERT_TRUE(expected.size() > 8);
    std::vector<std::string> got;
    int connected = 0;
    while (got.size() < expected.size()) {
      const auto item = co_await stream->Receive();
      CO_ASSERT_TRUE(item.has_value());
      const std::string& name = item->at("Event");
      if (name == "Connected") {
        EXPECT_EQ(*item, (EventMap{{"Event", "Connected"}, {"Session", "1"}}));
        ++connected;
        continue;
      }
      EXPECT_TRUE(item->contains("#") && item->contains("TimeReceived"));
      got.push_back(name + "/" +
                    (item->contains("Uniqueid") ? item->at("Uniqueid") : item->at("Device")));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(connected, 1);
  });
}

TEST_F(AsteriskTest, EveryLoginPutsOneConnected) {
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  auto stream = api->Consume(errors);
  Start();
  Run([&]() -> asio::awaitable<void> {
    for (int login = 0; login < 2; ++login) {
      const auto item = co_await stream->Receive();
      CO_ASSERT_TRUE(item.has_value());
      const std::string session = std::to_string(login + 1);
      EXPECT_EQ(*item, (EventMap{{"Event", "Connected"}, {"Session", session}}));
      if (login == 0) pbx.Drop();
    }
    EXPECT_EQ(log.CountLogged(R"("msg":"connected")"), 2u);
    EXPECT_EQ(log.CountLogged(R"("reason":"AMI TCP ERROR: End of file")"), 1u);
  });
}

// A PBX that stops answering after the login, as a link gone half-open: within the ping interval
// and two action time-outs a warning names the host and port, and a new session is logged in.
TEST_F(AsteriskTest, ASilentLinkIsLostWarnedOfAndLoggedInAgain) {
  ASSERT_FALSE(Configure(Yaml(pbx.Port(), "  password: s3cret\n  ping-interval: 1\n")));
  auto stream = api->Consume(errors);
  Start();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await stream->Receive()).has_value());  // the first session's Connected
    const auto loggedIn = std::chrono::steady_clock::now();
    CO_ASSERT_TRUE(co_await log.Logged(
        R"("level":"warn")", R"("msg":"connection error")",
        R"("reason":"AMI TCP ERROR: no answer to Ping within 3000 ms","host":"127.0.0.1","port":")" +
            pbx.Port() + "\""));
    EXPECT_FALSE(api->Client()->Connected()) << "not ready while the link is lost";
    const auto again = co_await stream->Receive();
    const auto took = std::chrono::steady_clock::now() - loggedIn;
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (EventMap{{"Event", "Connected"}, {"Session", "2"}}));
    // 1 s interval, 3 s for the ping's answer, 1 s pause before the new attempt.
    EXPECT_LT(took, 1s + 2 * 3s + 1s + 1s);
  });
}

TEST_F(AsteriskTest, ForwardingLogsTheEventAtDebug) {
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  auto stream = api->Consume(errors);
  Start();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    pbx.Send("Event: DeviceStateChange\r\nDevice: PJSIP/102\r\nState: RINGING\r\n\r\n");
    CO_ASSERT_TRUE(co_await log.Logged(
        R"("level":"debug")", R"("msg":"pbx event received")", R"("name":"DeviceStateChange")",
        R"("event":{"#":"2","Device":"PJSIP/102","Event":"DeviceStateChange","State":"RINGING","TimeReceived":")"));
  });
}

class AsteriskInfoTest : public AsteriskTest {
 protected:
  AsteriskInfoTest() : AsteriskTest(core::LogLevel::kInfo) {}
};

TEST_F(AsteriskInfoTest, ForwardingLogsNothingWithoutDebug) {
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  auto stream = api->Consume(errors);
  Start();
  Run([&]() -> asio::awaitable<void> {
    const auto connected = co_await stream->Receive();
    CO_ASSERT_TRUE(connected.has_value());
    pbx.Send("Event: DeviceStateChange\r\nDevice: PJSIP/102\r\nState: RINGING\r\n\r\n");
    const auto event = co_await stream->Receive();
    CO_ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("State"), "RINGING");
    EXPECT_EQ(log.CountLogged("pbx event received"), 0u);
  });
}

// Nobody reads the stream: it fills and a forwarder waits for room. Stop must not wait on it,
// and nothing reaches the stream afterwards, though the PBX keeps sending and a new login comes.
TEST_F(AsteriskTest, StopDoesNotHangOnAFullStreamAndNothingIsPushedAfter) {
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  auto stream = api->Consume(errors);
  Start();
  std::string burst;
  for (int i = 0; i < 100; ++i) {
    burst += "Event: DialBegin\r\nUniqueid: " + std::to_string(i) + "\r\nCallerIDNum: 101\r\n\r\n";
  }
  // A marker behind the events shows how far the dispatcher has come.
  const std::string marker = "Event: UserEvent\r\n\r\n";
  Inbox<int> markers(io.get_executor());
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    CO_ASSERT_TRUE(!api->Client()->AddEventHandler(
        "UserEvent", [&markers](const ami::Message&) -> asio::awaitable<void> {
          markers.Put(1);
          co_return;
        }));
    pbx.Send(burst + marker);
    // Connected and 99 events fill the stream; the forwarder of the 100th waits for room.
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"pbx event received")", R"("Uniqueid":"99")"));
    const bool stalled = co_await markers.StaysEmpty(100ms);
    EXPECT_TRUE(stalled) << "the dispatcher went on past a full stream";

    stop->Close();
    CO_ASSERT_TRUE((co_await finished.Next(kWait)).has_value());
    EXPECT_EQ(running->Count(), 0u);
    EXPECT_FALSE(stream->IsOpen());
    CO_ASSERT_TRUE((co_await markers.Next(kWait)).has_value());

    // The PBX goes on, and the client logs in again: none of it reaches the stream.
    pbx.Send("Event: Hangup\r\nUniqueid: after\r\n\r\n" + marker);
    CO_ASSERT_TRUE((co_await markers.Next(kWait)).has_value());
    pbx.Drop();
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    EXPECT_FALSE((co_await stream->Receive()).has_value());
    EXPECT_EQ(log.CountLogged(R"("msg":"disconnected")"), 1u);
  });
}

struct EndpointCase {
  const char* endpoint;
  std::string reply;  // what the PBX answers, "ID" standing for the action's ActionID
  bool known;
};

TEST_F(AsteriskTest, CheckEndpointIsFalseOnlyForResponseError) {
  const auto exchanges = telquist::testing::ReadExchanges("endpoint-query");
  const EndpointCase cases[] = {
      {"101", telquist::testing::WithActionID(exchanges.at(1).reply, "q-101", "ID"), true},
      {"999", telquist::testing::WithActionID(exchanges.at(2).reply, "q-999", "ID"), false},
      {"lower", "Response: error\r\nActionID: ID\r\n\r\n", true},
      {"longer", "Response: Errors\r\nActionID: ID\r\n\r\n", true},
      {"other", "Response: Follows\r\nActionID: ID\r\n\r\n", true},
      {"none", "Message: no response key\r\nActionID: ID\r\n\r\n", true},
  };
  pbx.On("PJSIPShowEndpoint", [&cases](const ami::Message& action) {
    for (const auto& c : cases) {
      if (action.at("Endpoint") == c.endpoint) {
        return telquist::testing::WithActionID(c.reply, "ID", action.at("ActionID"));
      }
    }
    return std::string();
  });
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  Run([&]() -> asio::awaitable<void> {
    const bool beforeRun = co_await api->CheckEndpoint("999");
    EXPECT_TRUE(beforeRun);
    Start();
    const bool beforeLogin = co_await api->CheckEndpoint("999");
    EXPECT_TRUE(beforeLogin);
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    for (const auto& c : cases) {
      const bool known = co_await api->CheckEndpoint(c.endpoint);
      EXPECT_EQ(known, c.known) << c.endpoint;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool silent = co_await api->CheckEndpoint("silent");
    EXPECT_TRUE(silent);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  });
}

TEST_F(AsteriskTest, ShowChannelsAnswersWithTheResponse) {
  const auto exchanges = telquist::testing::ReadExchanges("endpoint-query");
  pbx.On("CoreShowChannels", [idle = exchanges.at(5).reply](const ami::Message& action) {
    return telquist::testing::WithActionID(idle, "ch-idle", action.at("ActionID"));
  });
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  Run([&]() -> asio::awaitable<void> {
    const auto early = co_await api->ShowChannels();
    CO_ASSERT_TRUE(!early.has_value());
    EXPECT_EQ(early.error().Text(), "Not connected to Asterisk");
    Start();
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    const auto channels = co_await api->ShowChannels();
    CO_ASSERT_TRUE(channels.has_value());
    EXPECT_EQ(channels->at("Response"), "Success");
    EXPECT_EQ(channels->at("Message"), "Channels will follow");
  });
}

// The walk as the PBX answered it: the list, then one PJSIPShowEndpoint per listed Aor, all
// under the walk's identifier; afterwards the list handlers are free again.
TEST_F(AsteriskTest, EndpointDetailAsksEveryListedEndpoint) {
  const auto exchanges = telquist::testing::ReadExchanges("endpoint-query");
  pbx.On("PJSIPShowEndpoints", [list = exchanges.at(4).reply](const ami::Message& action) {
    return telquist::testing::WithActionID(list, "q-all", action.at("ActionID"));
  });
  pbx.On("PJSIPShowEndpoint", [detail = exchanges.at(1).reply](const ami::Message& action) {
    return telquist::testing::WithActionID(detail, "q-101", action.at("ActionID"));
  });
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  Start();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    (void)co_await pbx.Actions().Next(kWait);  // Login
    for (int walk = 0; walk < 2; ++walk) {
      co_await api->EndpointDetail();
      const auto list = co_await pbx.Actions().Next(kWait);
      CO_ASSERT_TRUE(list.has_value());
      EXPECT_EQ(list->at("Action"), "PJSIPShowEndpoints");
      for (const char* endpoint : kListedEndpoints) {
        const auto detail = co_await pbx.Actions().Next(kWait);
        CO_ASSERT_TRUE(detail.has_value());
        EXPECT_EQ(detail->at("Action"), "PJSIPShowEndpoint");
        EXPECT_EQ(detail->at("Endpoint"), endpoint);
        EXPECT_EQ(detail->at("ActionID"), list->at("ActionID"));
      }
    }
  });
}

TEST_F(AsteriskTest, EndpointDetailEndsWhenTheWalkCannotComplete) {
  bool refuse = true;
  pbx.On("PJSIPShowEndpoints", [&refuse](const ami::Message& action) {
    // Refused, or accepted and then never completed.
    return std::string(refuse ? "Response: Error\r\n" : "Response: Success\r\n") +
           "ActionID: " + action.at("ActionID") + "\r\n\r\n";
  });
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  Run([&]() -> asio::awaitable<void> {
    co_await api->EndpointDetail();  // not running: no client
    Start();
    co_await api->EndpointDetail();  // no session yet: the list action is not sent
    CO_ASSERT_TRUE(co_await log.Logged(R"("msg":"connected")"));
    co_await api->EndpointDetail();
    refuse = false;
    const auto start = std::chrono::steady_clock::now();
    co_await api->EndpointDetail();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kEndpointWalkIdle);
    int lists = 0;
    while (auto action = co_await pbx.Actions().Next(10ms))
      lists += action->at("Action") == "PJSIPShowEndpoints";
    EXPECT_EQ(lists, 2);
    // The handlers were removed on every way out: the names are free.
    EXPECT_FALSE(api->Client()->AddEventHandler(
        "EndpointList", [](const ami::Message&) -> asio::awaitable<void> { co_return; }));
    EXPECT_FALSE(api->Client()->AddEventHandler(
        "EndpointListComplete", [](const ami::Message&) -> asio::awaitable<void> { co_return; }));
  });
}

// A placeholder handler for the registry of a real service.
class NamedComponent final : public core::Component {
 public:
  std::optional<core::Error> Configure(core::Service&, const core::config::ConfigTree&) override {
    return std::nullopt;
  }
  std::vector<std::string> DependsOn() const override { return {}; }
  std::vector<core::CommandLineFlag> Flags() const override { return {}; }
  std::string ID() const override { return "handler"; }
  asio::awaitable<void> Initialize(std::shared_ptr<core::RunningComponents> running,
                                   core::SignalPtr, core::SignalPtr,
                                   core::ChannelPtr<core::Error>) override {
    running->Done();
    co_return;
  }
  core::Logger Logger() const override { return {}; }
};

TEST(AsteriskGetTest, FindsThePbxOfTheService) {
  asio::io_context io;
  auto service = core::Create("telquist", "1.0.0", std::make_shared<NamedComponent>(), io);
  ASSERT_TRUE(service.has_value());
  const auto missing = Get(**service);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "missing component: [asterisk]");

  auto component = Create(io.get_executor());
  ASSERT_FALSE((*service)->AddComponent(component).has_value());
  const auto pbx = Get(**service);
  ASSERT_TRUE(pbx.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<core::Component>(*pbx), component);
}

}  // namespace
}  // namespace telquist::asterisk

namespace telquist::asterisk {
namespace {

// The live channels are the CoreShowChannel events of the whole answer, numbered after the
// response that opened it; no session, a refusal and the time-out are errors that say so.
TEST_F(AsteriskTest, LiveChannelsAreTheWholeListAnswer) {
  const auto exchanges = telquist::testing::ReadExchanges("endpoint-query");
  std::string call;
  for (const auto& exchange : exchanges) {
    const auto id = exchange.action.find("ActionID");
    if (id != exchange.action.end() && id->second == "ch-call") call = exchange.reply;
  }
  bool refuse = false;
  pbx.On("CoreShowChannels", [&call, &refuse](const ami::Message& action) {
    const std::string& id = action.at("ActionID");
    if (refuse)
      return "Response: Error\r\nActionID: " + id + "\r\nMessage: Permission denied\r\n\r\n";
    return telquist::testing::WithActionID(call, "ch-call", id);
  });
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  EXPECT_TRUE(api->Resync()) << "on unless configured off";
  Run([&]() -> asio::awaitable<void> {
    const auto early = co_await api->LiveChannels(0);
    CO_ASSERT_TRUE(!early.has_value());
    EXPECT_EQ(early.error().Text(), "CoreShowChannels failed: Not connected to Asterisk");
    Start();
    co_await api->FirstLoginAttempt(kWait);
    EXPECT_TRUE(api->Client()->Connected()) << "the first attempt has logged in";

    const auto list = co_await api->LiveChannels(0);
    CO_ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const EventMap& channel : list->Channels) {
      names.push_back(channel.at("Channel"));
      EXPECT_GT(std::stoull(channel.at("#")), list->AnsweredAt);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"PJSIP/102-00000001", "PJSIP/101-00000000"}));

    // Asked of the first session by number: answered; of another one: not sent at all.
    const auto own = co_await api->LiveChannels(1);
    EXPECT_TRUE(own.has_value());
    const auto other = co_await api->LiveChannels(2);
    CO_ASSERT_TRUE(!other.has_value());
    EXPECT_EQ(other.error().Text(), "CoreShowChannels failed: Not connected to Asterisk");

    refuse = true;
    const auto refused = co_await api->LiveChannels(0);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().Text(), "CoreShowChannels failed: Permission denied");
  });
}

TEST_F(AsteriskTest, ResyncCanBeTurnedOff) {
  ASSERT_FALSE(Configure(Yaml(pbx.Port(), "  resync: false\n")));
  EXPECT_FALSE(api->Resync());
}

TEST_F(AsteriskTest, AvailabilityIsOnUnlessTurnedOff) {
  ASSERT_FALSE(Configure(Yaml(pbx.Port(), "")));
  EXPECT_TRUE(api->Availability());
  component = Create(io.get_executor());
  api = std::dynamic_pointer_cast<PBX>(component);
  ASSERT_FALSE(Configure(Yaml(pbx.Port(), "  availability: false\n")));
  EXPECT_FALSE(api->Availability());
}

struct IntervalCase {
  const char* settings;
  std::int64_t seconds;  // -1: refused
};

// The self-check's interval: 30 s unless configured, 0 turns it off and so does resync: false.
TEST_F(AsteriskTest, ResyncIntervalIsAWholeNumberOfSecondsAndNeedsResync) {
  const IntervalCase cases[] = {
      {"", 30},
      {"  resync-interval: 1\n", 1},
      {"  Resync-Interval: 0\n", 0},
      {"  resync-interval: 1000000000\n", 1000000000},
      {"  resync: false\n  resync-interval: 5\n", 0},
      {"  resync-interval: -1\n", -1},
      {"  resync-interval: 1000000001\n", -1},
  };
  for (const auto& c : cases) {
    component = Create(io.get_executor());
    api = std::dynamic_pointer_cast<PBX>(component);
    const auto error = Configure(Yaml(pbx.Port(), c.settings));
    if (c.seconds < 0) {
      ASSERT_TRUE(error.has_value()) << c.settings;
      EXPECT_EQ(error->Text(),
                "invalid asterisk.resync-interval in config file: want a whole number of seconds "
                "from 0 to 1000000000")
          << c.settings;
      continue;
    }
    ASSERT_FALSE(error.has_value()) << c.settings;
    EXPECT_EQ(api->ResyncInterval(), std::chrono::seconds(c.seconds)) << c.settings;
  }
  EXPECT_TRUE(Configure(Yaml(pbx.Port(), "  resync-interval: often\n")).has_value());
}

// The self-check's answer enters the stream in its place among the events, under its ActionID;
// the rebuild's answer does not, nor does the answer of an earlier check.
TEST_F(AsteriskTest, CheckChannelsPutsItsAnswerAmongTheEvents) {
  std::string call;
  for (const auto& exchange : telquist::testing::ReadExchanges("endpoint-query")) {
    const auto id = exchange.action.find("ActionID");
    if (id != exchange.action.end() && id->second == "ch-call") {
      const std::size_t end = exchange.reply.find("Event: CoreShowChannelsComplete");
      call = exchange.reply.substr(0, exchange.reply.find("\r\n\r\n", end) + 4);
    }
  }
  const std::string before = "Event: Hangup\r\nUniqueid: before\r\nCallerIDNum: 101\r\n\r\n";
  const std::string after = "Event: Hangup\r\nUniqueid: after\r\nCallerIDNum: 101\r\n\r\n";
  pbx.On("CoreShowChannels", [&](const ami::Message& action) {
    return before + telquist::testing::WithActionID(call, "ch-call", action.at("ActionID")) + after;
  });
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  auto stream = api->Consume(errors);
  Start();
  Run([&]() -> asio::awaitable<void> {
    const auto connected = co_await stream->Receive();
    CO_ASSERT_TRUE(connected.has_value());
    const auto rebuild = co_await api->LiveChannels(1);
    CO_ASSERT_TRUE(rebuild.has_value());
    const auto other = co_await api->CheckChannels(2, "self-check-0");
    CO_ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->Text(), "CoreShowChannels failed: Not connected to Asterisk");
    const auto answered = co_await api->CheckChannels(1, "self-check-1");
    EXPECT_FALSE(answered.has_value());

    std::vector<std::string> got;
    while (got.size() < 7) {
      const auto item = co_await stream->Receive();
      CO_ASSERT_TRUE(item.has_value());
      const std::string& name = item->at("Event");
      got.push_back(name == "Hangup" ? "Hangup " + item->at("Uniqueid")
                                     : name + " " + item->at("ActionID"));
      if (name == "CoreShowChannel") {
        EXPECT_TRUE(item->contains("#"));
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Hangup before", "Hangup after", "Hangup before",
                       "CoreShowChannel self-check-1", "CoreShowChannel self-check-1",
                       "CoreShowChannelsComplete self-check-1", "Hangup after"}));
  });
}

// The phone-book check waits for the first login attempt: it ends with a failure as well as
// with a login, and a PBX that keeps silent holds it no longer than the limit.
TEST_F(AsteriskTest, FirstLoginAttemptEndsEitherWayOrAtTheLimit) {
  std::string closedPort;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = std::to_string(probe.local_endpoint().port());
  }
  ASSERT_FALSE(Configure(Yaml(closedPort)));
  Start();
  Run([&]() -> asio::awaitable<void> {
    co_await api->FirstLoginAttempt(kWait);
    EXPECT_EQ(log.CountLogged(R"("reason":"AMI Reconnect failed")"), 1u);
    EXPECT_FALSE(api->Client()->Connected());
  });
}

TEST_F(AsteriskTest, FirstLoginAttemptIsBoundedByItsLimit) {
  pbx.SetGreeting("");  // the connection opens, the greeting never comes
  ASSERT_FALSE(Configure(Yaml(pbx.Port())));
  Start();
  Run([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await api->FirstLoginAttempt(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(log.CountLogged(R"("msg":"connection error")"), 0u)
        << "the attempt is still under way";
  });
}

}  // namespace
}  // namespace telquist::asterisk
