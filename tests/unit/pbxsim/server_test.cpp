/*
 * Drives the simulated PBX over loopback TCP with the project's AMI client and checks what each
 * side reports. The fixture puts a server, a traffic source and a client on one io_context: the
 * server's log fills lines, while the client's hooks and handlers fill greetings, errors and
 * events. A test body is a coroutine that connects, places calls through the traffic source or
 * disturbs the session through the server, and then awaits those inboxes. Each inbox is a queue of
 * its own, so order is checked within one inbox and not between two. One test speaks over a raw
 * socket instead, and the last needs no server.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ami/client.hpp"
#include "blocks.hpp"
#include "commands.hpp"
#include "replay.hpp"
#include "support/ami_capture.hpp"
#include "support/inbox.hpp"
#include "support/run_async.hpp"
#include "traffic.hpp"

namespace telquist::pbxsim {
namespace {

using namespace std::chrono_literals;
using telquist::testing::Inbox;
using telquist::testing::RunAsync;
using testing::kAnsweredCall101To102;
using testing::Seen;

constexpr auto kWait = 5s;
// Makes an awaited socket operation return its error code beside its result instead of throwing,
// so the end of the stream can be compared like any other value.
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

// Builds a request with one optional header. With an empty key only the Action header is set, as
// for CoreShowChannels, and no ActionID is added here.
ami::Message Action(std::string verb, std::string key = {}, std::string value = {}) {
  ami::Message action;
  action.emplace("Action", std::move(verb));
  if (!key.empty()) action.emplace(std::move(key), std::move(value));
  return action;
}

// The simulator in this process on a free port, and the project's AMI client as its peer.
class ServerTest : public ::testing::Test {
 protected:
  // Three phones are needed: the pickup test uses all of them, and the endpoint listing expects
  // "3" items in this order.
  ServerTest()
      : board({{"101", "Alice"}, {"102", "Bob"}, {"103", "Phone 103"}}),
        lines(io.get_executor()),
        greetings(io.get_executor()),
        errors(io.get_executor()),
        events(io.get_executor()) {
    // Port 0 asks the system for a free port, so parallel runs do not collide; Connect reads the
    // port back from the server.
    server.emplace(io.get_executor(),
                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), board,
                   Credentials{"telquist", "s3cret"},
                   [this](std::string_view line) { lines.Put(std::string(line)); });
    server->Start();
    // The plan is empty and its Run is not started, so calls come only from PlaceCall and
    // PlaceFeature. Tests that need a plan emplace a new Traffic over this one.
    traffic.emplace(io.get_executor(), *server, board, TrafficPlan{});
  }

  // Gives tasks that are still pending up to one second to finish while the members they use
  // exist, since members are destroyed only after this body. The context has to be restarted
  // first, because one that has stopped or run out of work does not run again by itself.
  ~ServerTest() override {
    Stop();
    io.restart();
    io.run_for(1s);
  }

  // Ends every task of client and server, so that the context runs dry.
  void Stop() {
    // Null in a test that never calls Connect, such as the one with the raw socket.
    if (client) client->Stop();
    server->Close();
  }

  // Creates the client and routes its callbacks into the inboxes. All hooks and handlers are added
  // before Connect, so the first greeting, error or event cannot slip past them.
  std::shared_ptr<ami::Client> Connect(std::string secret = "s3cret") {
    ami::ClientOptions options;
    options.port = std::to_string(server->LocalEndpoint().port());
    options.username = "telquist";
    options.password = std::move(secret);
    client = ami::Client::Create(io.get_executor(), options);
    // Runs again after a reconnect: the restart test takes two greetings from this one hook.
    client->AddConnectHook([this](std::string greeting) -> asio::awaitable<void> {
      greetings.Put(std::move(greeting));
      co_return;
    });
    client->AddErrorHook([this](const std::string& reason) { errors.Put(reason); });
    // Only events with these six names reach the events inbox. Tests that count events, such as
    // the ten of an answered call, depend on this list, so a name added here changes their
    // numbers.
    for (const char* name : {"DialBegin", "DeviceStateChange", "BridgeEnter", "Hangup",
                             "EndpointList", "EndpointListComplete"}) {
      (void)client->AddEventHandler(name,
                                    [this](const ami::Message& event) -> asio::awaitable<void> {
                                      events.Put(event);
                                      co_return;
                                    });
    }
    client->Connect();
    return client;
  }

  void Run(std::function<asio::awaitable<void>()> body) {
    RunAsync(io, std::move(body), [this] { Stop(); });
  }

  // Declared first and so destroyed last, as every other member that runs tasks holds its
  // executor.
  asio::io_context io;
  Switchboard board;
  std::optional<Server> server;
  std::optional<Traffic> traffic;
  std::shared_ptr<ami::Client> client;
  // Set when a spawned Traffic::Run finishes. It is a member so that the completion handler can
  // still write to it after the test's coroutine has returned.
  bool replayEnded = false;
  Inbox<std::string> lines;
  Inbox<std::string> greetings;
  Inbox<std::string> errors;
  Inbox<ami::Message> events;
};

TEST_F(ServerTest, TheConfiguredUserLogsInAndIsGreeted) {
  Run([&]() -> asio::awaitable<void> {
    Connect();
    const auto greeting = co_await greetings.Next(kWait);
    CO_ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(*greeting, "Asterisk Call Manager/11.0.0");
    const auto line = co_await lines.Next(kWait);
    EXPECT_EQ(line, std::optional<std::string>("login accepted for telquist"));
    EXPECT_TRUE(client->Connected());
  });
}

// The refusal is seen from both sides. greetings must stay empty because the connect hook is for
// accepted logins only; the 100 ms give a wrongly run hook time to show.
TEST_F(ServerTest, AWrongSecretIsRefusedAndTheConnectionClosed) {
  Run([&]() -> asio::awaitable<void> {
    Connect("wrong");
    const auto reason = co_await errors.Next(kWait);
    EXPECT_EQ(reason, std::optional<std::string>("Asterisk login error: Authentication failed"));
    EXPECT_EQ(co_await lines.Next(kWait), std::optional<std::string>("login refused for telquist"));
    EXPECT_FALSE(client->Connected());
    EXPECT_TRUE(co_await greetings.StaysEmpty(100ms));
  });
}

TEST_F(ServerTest, EndpointQueriesAnswerKnownAndUnknownNumbers) {
  Run([&]() -> asio::awaitable<void> {
    Connect();
    // Waits for the client's own view of the login, so the actions below are not sent before it is
    // complete.
    CO_ASSERT_TRUE((co_await greetings.Next(kWait)).has_value());

    auto known = co_await client->Action(Action("PJSIPShowEndpoint", "Endpoint", "101"));
    CO_ASSERT_TRUE(known.has_value());
    EXPECT_EQ((*known)["Response"], "Success");
    // The answer proper only announces a list; Action returns this first message, and the details
    // would follow as events.
    EXPECT_EQ((*known)["EventList"], "start");

    // The PBX ends this message's value with a stray LF; the client still reads one clean answer.
    auto unknown = co_await client->Action(Action("PJSIPShowEndpoint", "Endpoint", "999"));
    CO_ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ((*unknown)["Response"], "Error");
    EXPECT_EQ((*unknown)["Message"], "Unable to retrieve endpoint 999");

    auto channels = co_await client->Action(Action("CoreShowChannels"));
    CO_ASSERT_TRUE(channels.has_value());
    EXPECT_EQ((*channels)["Response"], "Success");
    EXPECT_EQ((*channels)["Message"], "Channels will follow");

    auto listing = co_await client->Action(Action("PJSIPShowEndpoints"));
    CO_ASSERT_TRUE(listing.has_value());
    EXPECT_EQ((*listing)["Response"], "Success");
    std::vector<std::string> names;
    // The listing comes as one event per phone and ends with EndpointListComplete. Each must carry
    // the ActionID of the request, which ties it to this answer and not to another.
    for (;;) {
      const auto event = co_await events.Next(kWait);
      CO_ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->at("ActionID"), listing->at("ActionID"));
      if (event->at("Event") == "EndpointListComplete") {
        EXPECT_EQ(event->at("ListItems"), "3");
        break;
      }
      names.push_back(event->at("ObjectName"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"101", "102", "103"}));
  });
}

// What the service follows of one answered call arrives in the order a PBX sends it.
TEST_F(ServerTest, ACallReachesTheClientInOrder) {
  Run([&]() -> asio::awaitable<void> {
    Connect();
    CO_ASSERT_TRUE((co_await lines.Next(kWait)).has_value());  // logged in
    // Returns once the call is over, so its three log lines and its events are already on their
    // way and are read from the inboxes afterwards.
    co_await traffic->PlaceCall(board.Endpoints()[0], board.Endpoints()[1]);
    const auto dialed = co_await lines.Next(kWait);
    CO_ASSERT_TRUE(dialed.has_value());
    EXPECT_TRUE(dialed->starts_with("call 1 101 -> 102 dialed: ")) << *dialed;
    EXPECT_EQ(co_await lines.Next(kWait), std::optional<std::string>("call 1 101 -> 102 answered"));
    EXPECT_EQ(co_await lines.Next(kWait), std::optional<std::string>("call 1 101 -> 102 ended"));

    std::vector<Seen> seen;
    // Ten is the length of the expected sequence. The loop stops there, so it does not wait for an
    // event that will not come.
    while (seen.size() < 10) {
      const auto event = co_await events.Next(kWait);
      CO_ASSERT_TRUE(event.has_value());
      // A missing header reads as empty, which lets one expression serve two kinds of event: a
      // DialBegin contributes its caller number and a DeviceStateChange its device, and the absent
      // part adds nothing.
      const auto field = [&](const char* key) {
        const auto it = event->find(key);
        return it == event->end() ? std::string() : it->second;
      };
      seen.emplace_back(field("Event"), field("CallerIDNum") + field("Device"),
                        field("DestCallerIDNum") + field("State"));
      EXPECT_TRUE(event->contains("#"));
      if (field("Event") == "DialBegin") {
        // The ids in the log line must be those the client received, so a log reader can match a
        // logged call with its events.
        EXPECT_EQ(*dialed, fmt::format("call 1 101 -> 102 dialed: {} {}", field("Uniqueid"),
                                       field("DestUniqueid")));
      }
    }
    EXPECT_EQ(seen, kAnsweredCall101To102);
  });
}

// A feature reaches the client phase by phase; "lose Hangup" takes the next Hangup, and only
// that one, out of what is written (here the cancelled leg's, cause 26).
TEST_F(ServerTest, AFeatureReachesTheClientWithoutTheHangupLost) {
  Run([&]() -> asio::awaitable<void> {
    Connect();
    CO_ASSERT_TRUE((co_await lines.Next(kWait)).has_value());  // logged in
    // Asked for in lower case although the event is called Hangup. It holds for one event: the
    // first to be written is 102's, and those of 101 and 103 still arrive.
    server->LoseNext("hangup");
    // Built before the co_await (g++ 12 temporaries: see CONTRIBUTING.md).
    std::string kind = "pickup";
    // The order gives the roles: 101 calls, 102 is rung and loses the call, and 103 picks it up.
    std::vector<Endpoint> phones = board.Endpoints();
    co_await traffic->PlaceFeature(std::move(kind), std::move(phones));
    EXPECT_EQ(co_await lines.Next(kWait),
              std::optional<std::string>("feature 1 pickup 101 102 103 ringing"));
    const auto lost = co_await lines.Next(kWait);
    CO_ASSERT_TRUE(lost.has_value());
    EXPECT_TRUE(lost->starts_with("lost hangup of PJSIP/102-")) << *lost;
    EXPECT_EQ(co_await lines.Next(kWait),
              std::optional<std::string>("feature 1 pickup 101 102 103 picked up"));
    EXPECT_EQ(co_await lines.Next(kWait),
              std::optional<std::string>("feature 1 pickup 101 102 103 ended"));

    std::vector<std::string> hangups;
    while (hangups.size() < 2) {
      const auto event = co_await events.Next(kWait);
      CO_ASSERT_TRUE(event.has_value());
      // Nine characters keep the technology and the number and drop the suffix: "PJSIP/101-"
      // followed by an id becomes "PJSIP/101".
      if (event->at("Event") == "Hangup") hangups.push_back(event->at("Channel").substr(0, 9));
    }
    EXPECT_EQ(hangups, (std::vector<std::string>{"PJSIP/101", "PJSIP/103"}));
    // The loss touches only what is written to the client; the switchboard itself has ended all
    // three channels.
    EXPECT_TRUE(board.Channels().empty());
  });
}

// A replay waits for the first login, then sends the recorded events as they were recorded.
TEST_F(ServerTest, AReplayStartsAtTheFirstLogin) {
  Run([&]() -> asio::awaitable<void> {
    TrafficPlan plan;
    plan.replay = SplitRecordedEvents(telquist::testing::ReadCapture("call-answered"));
    // Owned by the fixture: the replay may outlive this coroutine when a check ends it early.
    traffic.emplace(io.get_executor(), *server, board, std::move(plan));
    asio::co_spawn(io, traffic->Run(), [this](std::exception_ptr) { replayEnded = true; });
    // No client has logged in yet, so the replay may neither log nor finish, which the flag below
    // confirms.
    EXPECT_TRUE(co_await lines.StaysEmpty(50ms));
    EXPECT_FALSE(replayEnded);

    Connect();
    EXPECT_EQ(co_await lines.Next(kWait),
              std::optional<std::string>("login accepted for telquist"));
    const auto finished = co_await lines.Next(kWait);
    CO_ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->starts_with("replay done: ")) << *finished;
    std::vector<std::string> uniqueids;
    // Takes exactly the ten recorded events that have a handler; the last check of the test then
    // shows that no further one follows. The Uniqueids are those of the recording and not newly
    // made ones.
    for (int i = 0; i < 10; ++i) {
      const auto event = co_await events.Next(kWait);
      CO_ASSERT_TRUE(event.has_value());
      if (event->at("Event") == "Hangup") uniqueids.push_back(event->at("Uniqueid"));
    }
    EXPECT_EQ(uniqueids, (std::vector<std::string>{"1797302741.2", "1797302741.3"}));
    EXPECT_TRUE(co_await events.StaysEmpty(50ms));
  });
}

// A plan that waits for its start lets a client log in and finish its own start first.
TEST_F(ServerTest, APlanThatWaitsForStartBeginsOnlyThen) {
  Run([&]() -> asio::awaitable<void> {
    TrafficPlan plan;
    plan.calls = 1;
    plan.waitForStart = true;
    traffic.emplace(io.get_executor(), *server, board, std::move(plan));
    asio::co_spawn(io, traffic->Run(), [this](std::exception_ptr) { replayEnded = true; });
    Connect();
    EXPECT_EQ(co_await lines.Next(kWait),
              std::optional<std::string>("login accepted for telquist"));
    // The login alone must not start the plan, although Run has been spawned; it is held until
    // Start is called.
    EXPECT_TRUE(co_await events.StaysEmpty(100ms));

    traffic->Start();
    const auto dialed = co_await lines.Next(kWait);
    CO_ASSERT_TRUE(dialed.has_value());
    EXPECT_TRUE(dialed->starts_with("call 1 101 -> 102 dialed: ")) << *dialed;
    const auto first = co_await events.Next(kWait);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->at("Event"), "DialBegin");
  });
}

// Before a login the PBX answers nothing but Login and Logoff, and sends no events.
TEST_F(ServerTest, NothingButLoginBeforeLogin) {
  Run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    auto [connectError] = co_await socket.async_connect(server->LocalEndpoint(), kUse);
    CO_ASSERT_TRUE(!connectError);
    // Two requests in one write: the server has to split them at the blank lines and answer them
    // in turn. Only the first has an ActionID, so only its answer carries one.
    std::string request =
        "Action: PJSIPShowEndpoint\r\nActionID: early\r\nEndpoint: 101\r\n\r\n"
        "Action: Logoff\r\n\r\n";
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), kUse);
    CO_ASSERT_TRUE(!writeError);
    // Produces a whole call's events while the socket is not logged in. The exact comparison at
    // the end would show any of them that leaked out.
    co_await traffic->PlaceCall(board.Endpoints()[0], board.Endpoints()[1]);
    std::string received;
    // Reads until the server closes the connection after the Logoff, so eof is the expected result
    // and not a failure. Without that close the read would not end.
    auto [readError, n] = co_await asio::async_read(socket, asio::dynamic_buffer(received), kUse);
    EXPECT_EQ(readError, asio::error::eof);
    EXPECT_EQ(received,
              "Asterisk Call Manager/11.0.0\r\n"
              "Response: Error\r\nActionID: early\r\nMessage: Authentication Required\r\n\r\n"
              "Response: Goodbye\r\nMessage: Thanks for all the fish.\r\n\r\n");
  });
}

}  // namespace
}  // namespace telquist::pbxsim

namespace telquist::pbxsim {
namespace {

// Turns a channel listing into short texts such as "PJSIP/101-00000000 Up bridged". Messages that
// are not CoreShowChannel events, such as the opening response and the closing event, are passed
// over.
std::vector<std::string> ListedChannels(const std::vector<ami::Message>& answer) {
  std::vector<std::string> names;
  for (const ami::Message& message : answer) {
    const auto event = message.find("Event");
    if (event != message.end() && event->second == "CoreShowChannel") {
      names.push_back(message.at("Channel") + " " + message.at("ChannelStateDesc") +
                      (message.at("BridgeId").empty() ? "" : " bridged"));
    }
  }
  return names;
}

// A held call is listed while it lasts; a restart tears it down without a Hangup: the session
// gets the Shutdown event and ends, and the next one lists nothing.
TEST_F(ServerTest, ARestartTearsTheCallsDownWithoutAWord) {
  Run([&]() -> asio::awaitable<void> {
    Connect();
    CO_ASSERT_TRUE((co_await lines.Next(kWait)).has_value());  // logged in
    // Spawned and not awaited: the call is held for an hour, so the coroutine would otherwise
    // block the test. The restart must end it without an exception.
    asio::co_spawn(io, traffic->PlaceCall(board.Endpoints()[0], board.Endpoints()[1], 1h),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    CO_ASSERT_TRUE((co_await lines.Next(kWait)).has_value());  // dialed
    EXPECT_EQ(co_await lines.Next(kWait), std::optional<std::string>("call 1 101 -> 102 answered"));
    const auto during = co_await client->ActionList(Action("CoreShowChannels"));
    CO_ASSERT_TRUE(during.has_value());
    EXPECT_EQ(ListedChannels(*during), (std::vector<std::string>{"PJSIP/101-00000000 Up bridged",
                                                                 "PJSIP/102-00000001 Up bridged"}));

    co_await traffic->Restart(0ms);
    EXPECT_EQ(co_await lines.Next(kWait), std::optional<std::string>("restarting"));
    const auto lost = co_await errors.Next(kWait);
    CO_ASSERT_TRUE(lost.has_value());
    EXPECT_TRUE(lost->starts_with("AMI TCP ERROR: ")) << *lost;
    CO_ASSERT_TRUE((co_await greetings.Next(kWait)).has_value());  // the first login's
    CO_ASSERT_TRUE((co_await greetings.Next(kWait)).has_value());  // after the restart
    const auto after = co_await client->ActionList(Action("CoreShowChannels"));
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(ListedChannels(*after).empty());
    // Of the call the client heard its start only.
    std::vector<std::string> heard;
    // Empties the inbox and stops after 50 ms without an event, so the counts below cover all that
    // was heard.
    while (auto event = co_await events.Next(50ms))
      heard.push_back(event->at("Event"));
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "Hangup"), 0) << heard.size();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "BridgeEnter"), 2);
  });
}

// A dropped session is closed at once and connections are refused for the time given; an answer
// can be held back.
TEST_F(ServerTest, DropsRefusalsAndDelayedAnswers) {
  Run([&]() -> asio::awaitable<void> {
    Connect();
    CO_ASSERT_TRUE((co_await greetings.Next(kWait)).has_value());
    // Named in lower case, like the event in LoseNext, while the request itself is sent as
    // CoreShowChannels.
    server->DelayAnswers("coreshowchannels", 300ms);
    const auto start = std::chrono::steady_clock::now();
    const auto delayed = co_await client->ActionList(Action("CoreShowChannels"));
    CO_ASSERT_TRUE(delayed.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(delayed->back().at("Event"), "CoreShowChannelsComplete");

    // The refusal is set before the drop, so the reconnect cannot slip in between. The first retry
    // after about one second falls inside the 1500 ms, and a later one is let in.
    server->RefuseFor(1500ms);
    server->Drop();
    const auto dropped = co_await errors.Next(kWait);
    CO_ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(dropped->starts_with("AMI TCP ERROR: ")) << *dropped;
    // The client's attempt one second later meets a connection closed before the greeting.
    const auto refused = co_await errors.Next(kWait);
    CO_ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->starts_with("Asterisk connection error: ")) << *refused;
    CO_ASSERT_TRUE((co_await greetings.Next(kWait)).has_value());  // after the refusals
  });
}

// A number may carry ms, s or m, and a bare number counts as seconds, so "5" gives 5000 ms. Text
// without digits, a sign, a fraction or the unit h gives no value instead of a guess, while "0" is
// a valid hold of no length.
TEST(PbxsimCommands, HoldDurations) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::string, std::optional<milliseconds>>> cases = {
      {"30s", milliseconds(30000)}, {"500ms", milliseconds(500)}, {"2m", milliseconds(120000)},
      {"5", milliseconds(5000)},    {"0", milliseconds(0)},       {"", std::nullopt},
      {"s", std::nullopt},          {"-1s", std::nullopt},        {"3h", std::nullopt},
      {"1.5s", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ParseHold(text), expected) << text;
}

}  // namespace
}  // namespace telquist::pbxsim
