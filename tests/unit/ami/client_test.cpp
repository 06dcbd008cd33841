/*
 * Drives the AMI client through login, reconnection, actions, event dispatch and keep-alive
 * against a scripted PBX on the same io_context. A test usually sets the PBX's answers, creates
 * the client, adds handlers, connects, and then runs a coroutine as its body. Hooks and handlers
 * only put what they see into inboxes; the body takes it out again with a time limit. The PBX
 * records the actions it receives in the same way, the Login included, so a test that looks at
 * later actions takes the Login out first.
 */
#include "ami/client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ami/parser.hpp"
#include "support/ami_capture.hpp"
#include "support/inbox.hpp"
#include "support/run_async.hpp"
#include "support/scripted_pbx.hpp"

namespace telquist::ami {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::RunAsync;
using testing::ScriptedPbx;

// Upper bound of one wait, not a pause: it runs out only when something expected does not come. It
// has to be longer than the client's pause between login attempts, since several tests wait for
// the next attempt with it.
constexpr auto kWait = 5s;

// An action from key, value, key, value... (g++ 12 cannot keep a braced list alive across
// co_await, so tests build maps with this).
template <class... Text>
Message Headers(const Text&... texts) {
  // The texts are copied into strings that the array owns, so literals and std::string can be
  // mixed in one call.
  const std::string flat[] = {std::string(texts)...};
  Message message;
  // Steps over pairs: for four texts i is 0 and 2. A last key without a value is left out, because
  // i + 1 must still be an index.
  for (std::size_t i = 0; i + 1 < sizeof...(texts); i += 2)
    message.emplace(flat[i], flat[i + 1]);
  return message;
}

// A client of a scripted PBX, with every hook call and dispatched event recorded.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : pbx(io.get_executor()), greetings(io.get_executor()), errors(io.get_executor()) {}

  // Creates the client and its two hooks but does not connect, so that a test can add handlers
  // first and miss no event of the login.
  std::shared_ptr<Client> Start(ClientOptions options = {}) {
    // Options left at their defaults are pointed at the scripted PBX. A test that sets the default
    // port on purpose would have it replaced as well.
    if (options.port == ClientOptions{}.port) options.port = pbx.Port();
    if (options.username.empty()) options.username = "guest";
    if (options.password.empty()) options.password = "s3cret";
    client = Client::Create(io.get_executor(), options);
    client->AddConnectHook([this](std::string greeting) -> asio::awaitable<void> {
      greetings.Put(std::move(greeting));
      co_return;
    });
    client->AddErrorHook([this](const std::string& reason) { errors.Put(reason); });
    return client;
  }

  // Records the events of `name` that the dispatcher hands over.
  Inbox<Message>& Record(std::string name) {
    // The vector holds pointers, so the inbox stays where it is when a later Record makes the
    // vector grow; the handler and the caller both keep a reference to it.
    auto& inbox = *recorded.emplace_back(std::make_unique<Inbox<Message>>(io.get_executor()));
    // The call answers with an error or nothing, so false means that the handler was registered.
    EXPECT_FALSE(
        client->AddEventHandler(name, [&inbox](const Message& event) -> asio::awaitable<void> {
          inbox.Put(event);
          co_return;
        }));
    return inbox;
  }

  // Hands RunAsync the body together with a function that stops both ends. The client is null
  // until Start has been called, hence the check.
  void Run(std::function<asio::awaitable<void>()> body) {
    RunAsync(io, std::move(body), [this] {
      if (client) client->Stop();
      pbx.Stop();
    });
  }

  // Waits for the first login of the client.
  asio::awaitable<bool> LoggedIn() {
    // Takes one greeting out of the inbox, so a second call waits for the second login. Tests of
    // reconnection depend on this, and a test that reads greetings itself must not also call this
    // for the same login.
    const auto greeting = co_await greetings.Next(kWait);
    co_return greeting.has_value() && client->Connected();
  }

  // Declared first and so destroyed last: the members below were given its executor and must be
  // gone before it.
  asio::io_context io;
  ScriptedPbx pbx;
  std::shared_ptr<Client> client;
  Inbox<std::string> greetings;
  Inbox<std::string> errors;
  std::vector<std::unique_ptr<Inbox<Message>>> recorded;
};

// The captured answer of the PBX to PJSIPShowEndpoint for `endpoint`, with the action's own ID.
ScriptedPbx::Responder CapturedEndpointReplies() {
  // The positions 1 and 2 are those of the two queries in the fixture; at() throws when the
  // capture has fewer exchanges. The replies are captured by value because the responder outlives
  // this function.
  const auto exchanges = testing::ReadExchanges("endpoint-query");
  const std::string known = exchanges.at(1).reply;    // 101, ActionID q-101
  const std::string unknown = exchanges.at(2).reply;  // 999, ActionID q-999
  return [known, unknown](const Message& action) {
    const std::string& id = action.at("ActionID");
    // Any endpoint but 101 gets the answer for 999, whose message text names 999 whatever was
    // asked.
    if (action.at("Endpoint") == "101") return testing::WithActionID(known, "q-101", id);
    return testing::WithActionID(unknown, "q-999", id);
  };
}

TEST_F(ClientTest, LogsInAndDispatchesStampedEvents) {
  Start();
  auto& booted = Record("FullyBooted");
  // Written in lower case although the event is SuccessfulAuth: handler names match without regard
  // to case.
  auto& auth = Record("successfulauth");
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    const auto greeting = co_await greetings.Next(kWait);
    CO_ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(*greeting, "Asterisk Call Manager/11.0.0");
    EXPECT_TRUE(client->Connected());
    const auto login = co_await pbx.Actions().Next(kWait);
    CO_ASSERT_TRUE(login.has_value());
    // The whole map is compared, so this also shows that the Login carries no ActionID.
    EXPECT_EQ(*login, (Message{{"Action", "Login"}, {"Username", "guest"}, {"Secret", "s3cret"}}));

    const auto first = co_await booted.Next(kWait);
    const auto second = co_await auth.Next(kWait);
    CO_ASSERT_TRUE(first && second);
    // The response to the login takes no number: FullyBooted is 0 and SuccessfulAuth is 1.
    EXPECT_EQ(first->at("#"), "0");
    EXPECT_EQ(second->at("#"), "1");
    EXPECT_EQ(second->at("Event"), "SuccessfulAuth");
    // The account comes from the PBX's scripted event; the client itself logged in as guest.
    EXPECT_EQ(second->at("AccountID"), "recorder");
    // The fraction is optional, since its trailing zeros are dropped and a whole second has none.
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
    EXPECT_TRUE(std::regex_match(first->at("TimeReceived"), rfc3339)) << first->at("TimeReceived");
    EXPECT_TRUE(co_await errors.StaysEmpty(100ms));
  });
}

// Two rounds are needed to show the retry: each takes one error report and one connection, so the
// second can pass only if the client connected again.
TEST_F(ClientTest, RefusedLoginIsReportedAndTriedAgain) {
  pbx.AcceptLogins(false);
  Start();
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto reason = co_await errors.Next(kWait);
      CO_ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(*reason, "Asterisk login error: Authentication failed");
      CO_ASSERT_TRUE((co_await pbx.Connections().Next(kWait)).has_value());
    }
    EXPECT_FALSE(client->Connected());
    // The connect hook runs for an accepted login only; the greeting line alone does not trigger
    // it.
    EXPECT_TRUE(co_await greetings.StaysEmpty(10ms));
  });
}

TEST_F(ClientTest, UnreachablePbxIsReportedAtEveryAttempt) {
  std::string closedPort;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block, so
    // nothing listens there any more and the client's attempts are refused.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = std::to_string(probe.local_endpoint().port());
  }
  Start({.port = closedPort});
  client->Connect();
  // No connection is ever made here, so the report differs from that of a refused login, and it
  // must come again for each of the three attempts.
  Run([&]() -> asio::awaitable<void> {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto reason = co_await errors.Next(kWait);
      CO_ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(*reason, "AMI Reconnect failed");
    }
    EXPECT_FALSE(client->Connected());
  });
}

TEST_F(ClientTest, SilentGreetingIsBoundedByTheConnectLimit) {
  pbx.SetGreeting("");
  // The limit has to cover the wait for the greeting, not just the TCP connect, which succeeds
  // here. 200 ms keeps the test short.
  Start({.connectTimeout = 200ms});
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    const auto reason = co_await errors.Next(kWait);
    CO_ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, "Asterisk connection error: Connection timed out");
  });
}

TEST_F(ClientTest, DroppedSessionIsReportedThenLoggedInAgain) {
  Start();
  auto& booted = Record("FullyBooted");
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    // Takes the first session's FullyBooted out of the inbox, so that the one read after the
    // reconnection belongs to the second session.
    CO_ASSERT_TRUE((co_await booted.Next(kWait)).has_value());
    pbx.Drop();
    const auto reason = co_await errors.Next(kWait);
    CO_ASSERT_TRUE(reason.has_value());
    // The text after the colon is asio's own for a connection closed by the other side.
    EXPECT_EQ(*reason, "AMI TCP ERROR: End of file");
    EXPECT_FALSE(client->Connected());

    CO_ASSERT_TRUE(co_await LoggedIn());
    EXPECT_TRUE(client->Connected());
    const auto again = co_await booted.Next(kWait);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->at("#"), "0") << "numbering starts again with the session";
    int logins = 0;
    // Empties the inbox until nothing arrives for 10 ms. Both logins have been answered by now, so
    // both are already recorded; the comparison adds 1 for a Login and 0 for anything else.
    while (auto action = co_await pbx.Actions().Next(10ms))
      logins += action->at("Action") == "Login";
    EXPECT_EQ(logins, 2);
  });
}

// A session's start reaches the dispatcher behind every message of the session before, however
// far behind the dispatcher is; actions pinned to a session go to that one only.
TEST_F(ClientTest, SessionHooksKeepTheirPlaceAmongTheMessages) {
  Start();
  // A gate for the handler: with an expiry at the end of time, a wait on it does not finish.
  // Moving the expiry to the past later cancels the wait in progress and lets those that follow
  // finish at once.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  Inbox<std::string> order(io.get_executor());
  ASSERT_FALSE(
      client->AddEventHandler("Newexten", [&](const Message& event) -> asio::awaitable<void> {
        order.Put("event " + event.at("Priority"));
        // as_tuple returns the cancellation as a value; without it, opening the gate would throw
        // inside the handler.
        co_await gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }));
  client->AddSessionHook([&](std::uint64_t session) -> asio::awaitable<void> {
    // Goes into the same inbox as the events, so that the inbox shows where the session's start
    // falls among them.
    order.Put("session " + std::to_string(session));
    co_return;
  });
  pbx.On("CoreShowChannels", [](const Message& action) {
    return "Response: Success\r\nActionID: " + action.at("ActionID") +
           "\r\nEventList: start\r\n\r\nEvent: CoreShowChannelsComplete\r\nActionID: " +
           action.at("ActionID") + "\r\nEventList: Complete\r\nListItems: 0\r\n\r\n";
  });
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    EXPECT_EQ(client->SessionNumber(), 1u);
    const auto first = co_await order.Next(kWait);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "session 1");
    std::string burst;
    for (int i = 0; i < 3; ++i)
      burst += "Event: Newexten\r\nPriority: " + std::to_string(i) + "\r\n\r\n";
    pbx.Send(burst);
    pbx.Send(std::string());  // closed once the burst is written
    // The dispatcher is held in the first event while the session drops and logs in again.
    CO_ASSERT_TRUE(co_await LoggedIn());
    EXPECT_EQ(client->SessionNumber(), 2u);
    // Session 2 is up, yet an action pinned to session 1 fails as if there were no connection,
    // instead of going to the wrong session.
    const auto pinned = co_await client->ActionList(Headers("Action", "CoreShowChannels"), 1);
    CO_ASSERT_TRUE(!pinned.has_value());
    EXPECT_EQ(pinned.error().Text(), "Not connected to Asterisk");
    // This is answered while the dispatcher is still held in the first event, so collecting an
    // answer must not depend on the dispatcher making progress.
    const auto own = co_await client->ActionList(Headers("Action", "CoreShowChannels"), 2);
    CO_ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->back().at("EventList"), "Complete");
    // Sent in the second session and numbered 9 to tell it from the burst; it has to come out
    // after the hook's "session 2".
    pbx.Send("Event: Newexten\r\nPriority: 9\r\n\r\n");

    gate.expires_at(asio::steady_timer::time_point::min());
    std::vector<std::string> seen;
    // Five entries remain, as "session 1" was taken out above: three events of the burst, the hook
    // of the second session and the event sent in it.
    for (int i = 0; i < 5; ++i) {
      const auto next = co_await order.Next(kWait);
      CO_ASSERT_TRUE(next.has_value());
      seen.push_back(*next);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"event 0", "event 1", "event 2", "session 2", "event 9"}));
    pbx.Drop();
    // The report of the first session's end has been waiting in the inbox since then, so two must
    // be taken to be sure that the second session is over.
    for (int drop = 0; drop < 2; ++drop)  // the first session's end, then this one's
      CO_ASSERT_TRUE((co_await errors.Next(kWait)).has_value());
    EXPECT_EQ(client->SessionNumber(), 0u) << "no session is up";
  });
}

TEST_F(ClientTest, PbxRestartIsANewSession) {
  // What the PBX sent when it was stopped: Shutdown, then the connection closed.
  const std::string bytes = testing::ReadCapture("pbx-restart");
  // Cuts the one event out of the capture with its closing empty line. If it began at 1000 and the
  // empty line's CR LF pair were found at 1060, the length would be 1060 + 4 - 1000 = 64. Without
  // a Shutdown event in the fixture, substr throws.
  const std::size_t shutdown = bytes.find("Event: Shutdown");
  const std::string shutdownEvent =
      bytes.substr(shutdown, bytes.find("\r\n\r\n", shutdown) + 4 - shutdown);
  Start();
  auto& shutdowns = Record("Shutdown");
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    pbx.Send(shutdownEvent);
    // The event is awaited before the connection is dropped, so that its delivery does not race
    // with the end of the session.
    const auto event = co_await shutdowns.Next(kWait);
    CO_ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("Shutdown"), "Cleanly");
    pbx.Drop();
    CO_ASSERT_TRUE((co_await errors.Next(kWait)).has_value());
    CO_ASSERT_TRUE(co_await LoggedIn());
  });
}

TEST_F(ClientTest, NotConnectedBeforeTheFirstLogin) {
  pbx.AcceptLogins(false);
  Start();
  Run([&]() -> asio::awaitable<void> {
    // Connect has not been called yet: the action fails at once with an error instead of waiting
    // for a session.
    auto response = co_await client->Action(Headers("Action", "CoreShowChannels"));
    CO_ASSERT_TRUE(!response.has_value());
    EXPECT_EQ(response.error().Text(), "Not connected to Asterisk");
    client->Connect();
    CO_ASSERT_TRUE((co_await errors.Next(kWait)).has_value());
    // A refused login counts as no session either, so the answer is the same as before Connect.
    response = co_await client->Action(Headers("Action", "CoreShowChannels"));
    CO_ASSERT_TRUE(!response.has_value());
    EXPECT_EQ(response.error().Text(), "Not connected to Asterisk");
    // The one recorded action is the Login, so neither CoreShowChannels was sent or kept for
    // later.
    const auto login = co_await pbx.Actions().Next(kWait);
    CO_ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->at("Action"), "Login");
    // The 50 ms must stay below the client's pause before its next attempt, whose Login would
    // otherwise land in this inbox.
    const bool onlyLogin = co_await pbx.Actions().StaysEmpty(50ms);
    EXPECT_TRUE(onlyLogin);
  });
}

TEST_F(ClientTest, ResponsesAreMatchedByAFreshActionId) {
  pbx.On("PJSIPShowEndpoint", CapturedEndpointReplies());
  Start();
  auto& details = Record("EndpointDetail");
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    (void)co_await pbx.Actions().Next(kWait);  // Login
    // The same action is sent twice to compare the IDs. The caller gives none, so what the PBX
    // received is what the client made up.
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      const auto response =
          co_await client->Action(Headers("Action", "PJSIPShowEndpoint", "Endpoint", "101"));
      CO_ASSERT_TRUE(response.has_value());
      const auto sent = co_await pbx.Actions().Next(kWait);
      CO_ASSERT_TRUE(sent.has_value());
      ids.push_back(sent->at("ActionID"));
      // The responder puts the received ID into the captured bytes, so equality here ties the
      // response to this very action.
      EXPECT_EQ(response->at("ActionID"), ids.back());
      EXPECT_EQ(response->at("Response"), "Success");
      EXPECT_EQ(response->at("EventList"), "start");
      // A response is stamped like an event, with its number and the time it was received.
      EXPECT_TRUE(response->contains("#") && response->contains("TimeReceived"));
      // The list events after the response still reach the dispatcher.
      const auto detail = co_await details.Next(kWait);
      CO_ASSERT_TRUE(detail.has_value());
      EXPECT_EQ(detail->at("ActionID"), ids.back());
    }
    // With a repeated ID, a late answer to the first action could be taken for an answer to the
    // second.
    EXPECT_NE(ids[0], ids[1]);

    // The unknown endpoint: the bare LF at the end of the PBX's message is no part of it.
    const auto unknown =
        co_await client->Action(Headers("Action", "PJSIPShowEndpoint", "Endpoint", "999"));
    CO_ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->at("Response"), "Error");
    EXPECT_EQ(unknown->at("Message"), "Unable to retrieve endpoint 999");

    // An ActionID given by the caller is kept.
    const auto own = co_await client->Action(
        Headers("Action", "PJSIPShowEndpoint", "Endpoint", "101", "ActionID", "mine"));
    CO_ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->at("ActionID"), "mine");
  });
}

// No answer is scripted for Ping, so the client's own limit has to end the wait. The options are
// left alone, which makes this a test of the default time-out.
TEST_F(ClientTest, SilentPbxGivesTheTimeoutResponse) {
  Start();
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    const auto start = std::chrono::steady_clock::now();
    const auto response = co_await client->Action(Headers("Action", "Ping"));
    const auto waited = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(response.has_value());
    // The time-out is an ordinary message and not an error, so has_value() alone does not tell a
    // caller that the PBX answered.
    EXPECT_EQ(*response, (Message{{"Error", "Timeout"}}));
    // Only the lower bound is checked, because a busy machine may add any amount to the wait.
    EXPECT_GE(waited, 3s);
    EXPECT_TRUE(client->Connected());
  });
}

// A late response is no response any more: it reaches the dispatcher only, and the next action
// gets its own.
TEST_F(ClientTest, LateResponseDoesNotAnswerTheNextAction) {
  std::vector<std::string> pings;
  // The short limit makes the first Ping run out quickly; no responder is set until the late
  // answer has been dealt with.
  Start({.actionTimeout = 100ms});
  // The late answer is given an Event header with this name, so that a handler can show when the
  // client has read it.
  auto& late = Record("PingLate");
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    (void)co_await pbx.Actions().Next(kWait);  // Login
    const auto first = co_await client->Action(Headers("Action", "Ping"));
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (Message{{"Error", "Timeout"}}));
    const auto sent = co_await pbx.Actions().Next(kWait);
    CO_ASSERT_TRUE(sent.has_value());
    pbx.Send("Event: PingLate\r\nResponse: Success\r\nActionID: " + sent->at("ActionID") +
             "\r\n\r\n");
    // Waits until the late message has passed through the client. Only then is the second Ping
    // sent, so the old answer cannot still be on its way.
    CO_ASSERT_TRUE((co_await late.Next(kWait)).has_value());
    pbx.On("Ping", [](const Message& action) {
      return "Response: Success\r\nActionID: " + action.at("ActionID") + "\r\nPing: Pong\r\n\r\n";
    });
    const auto second = co_await client->Action(Headers("Action", "Ping"));
    CO_ASSERT_TRUE(second.has_value());
    // The late message had no Ping header, so this value can only come from the second answer.
    EXPECT_EQ(second->at("Ping"), "Pong");
  });
}

TEST_F(ClientTest, ActionsAreSentOneAtATime) {
  Start();
  client->Connect();
  Inbox<std::string> answered(io.get_executor());
  // The coroutine uses the lambda's captures, so the lambda needs a name and must outlive both
  // calls. The endpoint is taken by value and kept in the coroutine's own frame.
  auto caller = [&](std::string endpoint) -> asio::awaitable<void> {
    const auto response =
        co_await client->Action(Headers("Action", "PJSIPShowEndpoint", "Endpoint", endpoint));
    answered.Put(response ? endpoint + " " + response->at("Message") : response.error().Text());
  };
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    (void)co_await pbx.Actions().Next(kWait);  // Login
    // The completion handler gets a null exception pointer when the caller ended normally, which
    // is what EXPECT_FALSE checks.
    asio::co_spawn(io, caller("101"), [](const std::exception_ptr& e) { EXPECT_FALSE(e); });
    asio::co_spawn(io, caller("102"), [](const std::exception_ptr& e) { EXPECT_FALSE(e); });
    // Which of the two callers goes first is left open; the checks below compare with the endpoint
    // that was in fact received.
    const auto first = co_await pbx.Actions().Next(kWait);
    CO_ASSERT_TRUE(first.has_value());
    // The second caller waits for the first one's response before its action goes out.
    const bool waits = co_await pbx.Actions().StaysEmpty(200ms);
    EXPECT_TRUE(waits);
    // Answered by hand, as no responder is set. This response is what lets the second action out.
    pbx.Send("Response: Success\r\nActionID: " + first->at("ActionID") +
             "\r\nMessage: one\r\n\r\n");
    const auto second = co_await pbx.Actions().Next(kWait);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->at("Endpoint"), first->at("Endpoint"));
    pbx.Send("Response: Success\r\nActionID: " + second->at("ActionID") +
             "\r\nMessage: two\r\n\r\n");
    const auto a = co_await answered.Next(kWait);
    const auto b = co_await answered.Next(kWait);
    CO_ASSERT_TRUE(a && b);
    // Each caller puts its own endpoint before the message it got, so swapped answers would show,
    // for example as "101 two" when 101 went first.
    EXPECT_EQ(*a, first->at("Endpoint") + " one");
    EXPECT_EQ(*b, second->at("Endpoint") + " two");
  });
}

TEST_F(ClientTest, ActionWithALineBreakIsRefusedAndNothingIsSent) {
  // Ping is answered so that it can serve as a marker after the refused action.
  pbx.On("Ping", [](const Message& action) {
    return "Response: Success\r\nActionID: " + action.at("ActionID") + "\r\n\r\n";
  });
  Start();
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    (void)co_await pbx.Actions().Next(kWait);  // Login
    const auto refused = co_await client->Action(
        Headers("Action", "PJSIPShowEndpoint", "Endpoint", "101\r\n\r\nAction: Originate"));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().Text(), "ami action header Endpoint contains CR or LF");
    const auto ping = co_await client->Action(Headers("Action", "Ping"));
    CO_ASSERT_TRUE(ping.has_value());
    // Actions are recorded in the order they arrive. With Ping next after the Login, nothing of
    // the refused action reached the PBX, and no wait for silence is needed.
    const auto sent = co_await pbx.Actions().Next(kWait);
    CO_ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->at("Action"), "Ping");
  });
}

TEST_F(ClientTest, SecretWithALineBreakIsALoginError) {
  // A password that is not empty is left as it is by Start, so the line break reaches the client.
  Start({.password = "pw\r\nAction: Originate"});
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    const auto reason = co_await errors.Next(kWait);
    CO_ASSERT_TRUE(reason.has_value());
    // The writer's refusal is reported through the error hook as a login error. Its text names the
    // header and leaves out the secret.
    EXPECT_EQ(*reason, "Asterisk login error: ami action header Secret contains CR or LF");
    // The connection was made, but not even the start of a Login may have been written to it.
    EXPECT_TRUE(co_await pbx.Actions().StaysEmpty(50ms));
  });
}

TEST_F(ClientTest, HandlersAreOnePerNameWithoutRegardToCase) {
  Start();
  auto& hangups = Record("Hangup");
  const auto noop = [](const Message&) -> asio::awaitable<void> { co_return; };
  // The name differs from the registered Hangup only in case, so it counts as the same one. The
  // error repeats the name as this caller wrote it.
  const auto twice = client->AddEventHandler("HANGUP", noop);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->Text(), "event handler already registered: HANGUP");
  const auto missing = client->RemoveEventHandler("DialBegin");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Text(), "no event handler registered: DialBegin");
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    // The Newexten in the middle has no handler; it must be passed over without holding up the
    // Hangup behind it.
    pbx.Send(
        "Event: hangup\r\nUniqueid: 1\r\n\r\nEvent: Newexten\r\n\r\nEvent: HANGUP\r\nUniqueid: "
        "2\r\n\r\n");
    const auto one = co_await hangups.Next(kWait);
    const auto two = co_await hangups.Next(kWait);
    CO_ASSERT_TRUE(one && two);
    // Only the lookup ignores case: the handler sees the event's name as the PBX wrote it.
    EXPECT_EQ(one->at("Event"), "hangup");
    EXPECT_EQ(two->at("Event"), "HANGUP");
    // Removal finds the handler under a third spelling, and the event sent afterwards must no
    // longer reach the inbox.
    EXPECT_FALSE(client->RemoveEventHandler("hAnGuP").has_value());
    pbx.Send("Event: Hangup\r\nUniqueid: 3\r\n\r\n");
    EXPECT_TRUE(co_await hangups.StaysEmpty(100ms));
  });
}

// A handler's filter: an event it refuses never reaches it, one it takes holds the keys it names
// and the client's stamps, nothing else.
TEST_F(ClientTest, FilteredEventsAreDroppedOrNarrowedAsRead) {
  Start();
  // Built by hand because Record has no way to pass a filter; it is kept in the same vector so
  // that it lives as long as the fixture.
  auto& inbox = *recorded.emplace_back(std::make_unique<Inbox<Message>>(io.get_executor()));
  Client::EventFilter filter;
  // Judges the message before it is narrowed, so it may look at Channel although that key is not
  // among those kept.
  filter.wanted = [](const RawMessage& raw) { return raw.Value("Channel") != "Local/1"; };
  filter.keys = {"Uniqueid", "Event"};  // any order
  ASSERT_FALSE(client->AddEventHandler(
      "Hangup",
      [&inbox](const Message& event) -> asio::awaitable<void> {
        inbox.Put(event);
        co_return;
      },
      filter));
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    // The first event fails the filter by its channel. The second passes it and then loses Channel
    // and Cause.
    pbx.Send(
        "Event: Hangup\r\nChannel: Local/1\r\nUniqueid: 1\r\n\r\n"
        "Event: Hangup\r\nChannel: PJSIP/101-1\r\nCause: 16\r\nUniqueid: 2\r\n\r\n");
    const auto kept = co_await inbox.Next(kWait);
    CO_ASSERT_TRUE(kept.has_value());
    // The two stamps are taken off a copy, since the time differs from run to run; what is left
    // must match exactly.
    Message expected = *kept;
    expected.erase("#");
    expected.erase("TimeReceived");
    EXPECT_EQ(expected, (Message{{"Event", "Hangup"}, {"Uniqueid", "2"}}));
    EXPECT_TRUE(co_await inbox.StaysEmpty(100ms));
  });
}

// The dispatcher is held by a handler: the queue fills, the reader says so and stalls, and
// nothing is lost once the handler lets go.
TEST_F(ClientTest, FullQueueStallsTheReaderAndLosesNothing) {
  // Far smaller than the burst of 20: with one event held in the handler and four in the queue,
  // there is no room for the rest.
  Start({.queueCapacity = 4});
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  Inbox<std::string> seen(io.get_executor());
  ASSERT_FALSE(
      client->AddEventHandler("Newexten", [&](const Message& event) -> asio::awaitable<void> {
        // Recorded before the wait, so the first priority is in the inbox while the dispatcher is
        // still held.
        seen.Put(event.at("Priority"));
        co_await gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }));
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    std::string burst;
    for (int i = 0; i < 20; ++i)
      burst += "Event: Newexten\r\nPriority: " + std::to_string(i) + "\r\n\r\n";
    pbx.Send(burst);
    // The error hook also reports a condition that does not end the session; the events are read
    // on over the same connection.
    const auto reason = co_await errors.Next(kWait);
    CO_ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, "events chan is full");
    gate.expires_at(asio::steady_timer::time_point::min());
    for (int i = 0; i < 20; ++i) {
      const auto priority = co_await seen.Next(kWait);
      CO_ASSERT_TRUE(priority.has_value());
      // Comparing each priority with the counter shows a lost, repeated or reordered event at the
      // place where it happens.
      EXPECT_EQ(*priority, std::to_string(i));
    }
  });
}

// A whole captured call, as the PBX sent it: the dispatcher hands over its events in order.
TEST_F(ClientTest, CapturedCallIsDispatchedInOrder) {
  const std::string call = testing::ReadCapture("two-calls-overlap");
  // Starts at the call's first event. The greeting and the login before it come from the scripted
  // PBX, and sending them again would shift the numbering.
  const std::string afterLogin = call.substr(call.find("Event: Newchannel"));
  const std::set<std::string, std::less<>> forwarded = {"DialBegin", "Hangup", "BridgeEnter",
                                                        "DeviceStateChange"};
  std::vector<std::string> expected;
  {
    // A second parser works out the expected order from the same bytes, so no list has to be kept
    // by hand.
    Parser parser;
    parser.Feed(afterLogin);
    Message message;
    // n grows with each message, including those without a handler, because the client numbers
    // them all. If the third message here were a DialBegin, it would be expected as "DialBegin 4".
    for (std::size_t n = 2; parser.Next(message) == Parser::Result::kMessage; ++n) {
      // FullyBooted and SuccessfulAuth after the login took "#" 0 and 1.
      if (message.contains("Event") && forwarded.contains(message.at("Event"))) {
        expected.push_back(message.at("Event") + " " + std::to_string(n));
      }
    }
  }
  Start();
  Inbox<std::string> order(io.get_executor());
  for (const char* name : {"DialBegin", "Hangup", "BridgeEnter", "DeviceStateChange"}) {
    // The four handlers share one inbox, which makes the order across event names visible.
    ASSERT_FALSE(
        client->AddEventHandler(name, [&order](const Message& event) -> asio::awaitable<void> {
          order.Put(event.at("Event") + " " + event.at("#"));
          co_return;
        }));
  }
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    pbx.Send(afterLogin);
    // Guards the loop below, which would check nothing if the capture gave no events.
    CO_ASSERT_TRUE(expected.size() > 10);
    for (const auto& want : expected) {
      const auto got = co_await order.Next(kWait);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  });
}

}  // namespace
}  // namespace telquist::ami

namespace telquist::ami {
namespace {

// The captured answer to CoreShowChannels during a call (ActionID ch-call), with the action's ID.
std::string CapturedChannelList(const std::string& actionId) {
  for (const auto& exchange : testing::ReadExchanges("endpoint-query")) {
    // Looked up with find, as an action of the capture may have no ActionID and at() would throw.
    const auto id = exchange.action.find("ActionID");
    if (id != exchange.action.end() && id->second == "ch-call") {
      return testing::WithActionID(exchange.reply, "ch-call", actionId);
    }
  }
  return {};
}

// A list answer is the response and every message with its ActionID up to "EventList: Complete";
// a refusal is its response alone; a list that does not end in time is the time-out.
TEST_F(ClientTest, ListAnswersAreCollectedToTheirEnd) {
  // The responder holds a reference to this text, so that the body can switch the PBX's behaviour
  // between two actions of one session.
  std::string answer = "captured";
  pbx.On("CoreShowChannels", [&answer](const Message& action) {
    const std::string& id = action.at("ActionID");
    if (answer == "captured") return CapturedChannelList(id);
    if (answer == "refused") {
      return "Response: Error\r\nActionID: " + id + "\r\nMessage: Permission denied\r\n\r\n";
    }
    return "Response: Success\r\nActionID: " + id +
           "\r\nEventList: start\r\nMessage: Channels will follow\r\n\r\n";  // and no more
  });
  // Only the unfinished list runs into this limit; it must still leave time for the complete ones.
  Start({.actionTimeout = 300ms});
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    const auto list = co_await client->ActionList(Headers("Action", "CoreShowChannels"));
    CO_ASSERT_TRUE(list.has_value());
    std::vector<std::string> kinds;
    for (const Message& message : *list) {
      const auto event = message.find("Event");
      // The response has no Event header, so it is listed by its Response value and the others by
      // their event name.
      kinds.push_back(event == message.end() ? "Response " + message.at("Response")
                                             : event->second);
      EXPECT_EQ(message.at("ActionID"), list->front().at("ActionID"));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Response Success", "CoreShowChannel",
                                               "CoreShowChannel", "CoreShowChannelsComplete"}));
    // The four messages are numbered without a gap: if the response is 2, the closing event is 5.
    EXPECT_EQ(std::stoul(list->back().at("#")), std::stoul(list->front().at("#")) + 3);
    EXPECT_EQ(list->at(2).at("Channel"), "PJSIP/101-00000000");

    answer = "refused";
    const auto refused = co_await client->ActionList(Headers("Action", "CoreShowChannels"));
    CO_ASSERT_TRUE(refused.has_value());
    // The refusal carries no "EventList: start", so the client must not wait for a closing event.
    CO_ASSERT_TRUE(refused->size() == 1u);
    EXPECT_EQ(refused->front().at("Message"), "Permission denied");

    answer = "unfinished";
    const auto unfinished = co_await client->ActionList(Headers("Action", "CoreShowChannels"));
    CO_ASSERT_TRUE(unfinished.has_value());
    // The response that did arrive is dropped: the caller gets the time-out message alone, not a
    // partial list.
    EXPECT_EQ(*unfinished, (std::vector<Message>{{{"Error", "Timeout"}}}));
    EXPECT_TRUE(client->Connected());
  });
}

}  // namespace
}  // namespace telquist::ami

namespace telquist::ami {
namespace {

// A PBX that stops answering after the login, as a link gone half-open looks from here: the
// client's ping goes unanswered, the session is taken as lost and a new one logged in.
TEST_F(ClientTest, AnUnansweredPingEndsTheSessionAndLogsInAgain) {
  // No answer is scripted for Ping. The first one goes out after 100 ms without traffic and is
  // given up 200 ms later.
  Start({.actionTimeout = 200ms, .pingInterval = 100ms});
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    const auto loggedIn = std::chrono::steady_clock::now();
    const auto reason = co_await errors.Next(kWait);
    const auto noticed = std::chrono::steady_clock::now() - loggedIn;
    CO_ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, "AMI TCP ERROR: no answer to Ping within 200 ms");
    // The interval and one action time-out: no other action held the ping back.
    EXPECT_GE(noticed, 300ms);
    CO_ASSERT_TRUE(co_await LoggedIn());
    EXPECT_TRUE(client->Connected());
    std::vector<std::string> actions;
    // Stops when nothing arrives for 10 ms. Just the first three actions are kept, because the new
    // session soon sends pings of its own.
    while (auto action = co_await pbx.Actions().Next(10ms)) {
      if (actions.size() < 3) actions.push_back(action->at("Action"));
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"Login", "Ping", "Login"}));
  });
}

// Answered pings, or anything else read while a ping waits, keep the session.
TEST_F(ClientTest, AnsweredPingsKeepTheSession) {
  pbx.On("Ping", [](const Message& action) {
    return "Response: Success\r\nActionID: " + action.at("ActionID") +
           "\r\nPing: Pong\r\nTimestamp: 1734512345.123456\r\n\r\n";
  });
  // The interval is shorter than the time-out, so several pings fit into the time in which an
  // unanswered one would end the session.
  Start({.actionTimeout = 200ms, .pingInterval = 50ms});
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    // Five pings at 50 ms apart take about 250 ms, which is past the 200 ms limit. The Login also
    // comes through this inbox and adds 0.
    int pings = 0;
    while (pings < 5) {
      const auto action = co_await pbx.Actions().Next(kWait);
      CO_ASSERT_TRUE(action.has_value());
      pings += action->at("Action") == "Ping";
    }
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(co_await errors.StaysEmpty(10ms));
    // The first connection is taken out so that the next check can show that there was no second
    // one.
    CO_ASSERT_TRUE((co_await pbx.Connections().Next(kWait)).has_value());
    EXPECT_TRUE(co_await pbx.Connections().StaysEmpty(10ms)) << "one connection only";
  });
}

}  // namespace
}  // namespace telquist::ami

namespace telquist::ami {
namespace {

// A list of `items` CoreShowChannel events under the action's ID, each with more keys than any
// reader uses.
ScriptedPbx::Responder ChannelList(int items) {
  // The count is copied into the responder, which is called after this function has returned. An
  // answer has items + 2 messages: the response, the events and the closing event.
  return [items](const Message& action) {
    const std::string id = "ActionID: " + action.at("ActionID") + "\r\n";
    std::string out =
        "Response: Success\r\n" + id + "EventList: start\r\nMessage: Channels will follow\r\n\r\n";
    for (int i = 0; i < items; ++i) {
      // The index goes into both parts of the name: two items give PJSIP/100-00000000 and
      // PJSIP/101-00000001.
      out += "Event: CoreShowChannel\r\n" + id + "Channel: PJSIP/10" + std::to_string(i) +
             "-0000000" + std::to_string(i) + "\r\nContext: from-internal\r\nLanguage: en\r\n\r\n";
    }
    out += "Event: CoreShowChannelsComplete\r\n" + id +
           "EventList: Complete\r\nListItems: " + std::to_string(items) + "\r\n\r\n";
    return out;
  };
}

// Keys built outside the coroutine (g++ 12 cannot keep a braced list alive across co_await).
template <class... Text>
AnswerKeys Keys(const Text&... texts) {
  return {std::string(texts)...};
}

// The answer's messages hold the keys asked for (and what the client needs to match them); a
// list past the bound fails the action, and the next one is answered as usual.
TEST_F(ClientTest, ListAnswersKeepTheKeysAskedForAndStopAtTheBound) {
  int items = 2;
  // Wrapped in a lambda that reads items at each action. Passing ChannelList(items) directly would
  // fix the count at 2 for the whole test.
  pbx.On("CoreShowChannels",
         [&items](const Message& action) { return ChannelList(items)(action); });
  // The bound counts messages and not list items, so the response and the closing event use up two
  // of the four.
  Start({.maxListAnswer = 4});
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    auto list = co_await client->ActionList(Headers("Action", "CoreShowChannels"),
                                            Keys("Channel", "Response"));
    CO_ASSERT_TRUE(list.has_value());
    // Two events make exactly four messages: the bound itself is still allowed.
    CO_ASSERT_TRUE(list->size() == 4u);
    // Collects the keys of all four messages together, so a key that slipped through in just one
    // of them is noticed.
    std::set<std::string> keys;
    for (const Message& message : *list) {
      for (const auto& [key, value] : message)
        keys.insert(key);
    }
    // Channel and Response were asked for; the rest is what the client adds or needs to match the
    // list and find its end. Event is not among them, so a caller that wants the event's name has
    // to ask for it.
    EXPECT_EQ(keys, (std::set<std::string>{"#", "ActionID", "Channel", "EventList", "Response",
                                           "TimeReceived"}));

    items = 4;  // with its response and its end: six messages
    const auto tooLong = co_await client->ActionList(Headers("Action", "CoreShowChannels"));
    CO_ASSERT_TRUE(!tooLong.has_value());
    // Unlike a time-out, a list that is too long comes back as an error, and none of its messages
    // are handed over.
    EXPECT_EQ(tooLong.error().Text(), "answer too long: more than 4 messages");

    items = 1;
    const auto after = co_await client->ActionList(Headers("Action", "CoreShowChannels"));
    CO_ASSERT_TRUE(after.has_value());
    // One event with its response and its end. Anything left over from the long list would raise
    // this number.
    EXPECT_EQ(after->size(), 3u);
    EXPECT_EQ(after->at(1).at("Context"), "from-internal") << "no keys asked: every key";
  });
}

}  // namespace
}  // namespace telquist::ami

namespace telquist::ami {
namespace {

// The challenge login as it crosses the wire: the secret never does, only its key.
TEST_F(ClientTest, ChallengeLoginSendsTheKeyNotTheSecret) {
  pbx.On("Challenge", [](const Message&) {
    // The challenge is a constant, and the password is the one Start fills in, so the key expected
    // below is the same at every run.
    return std::string("Response: Success\r\nChallenge: 840415273\r\n\r\n");
  });
  Start({.auth = Auth::kMd5});
  client->Connect();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await LoggedIn());
    // Two actions are taken in the order they arrived: the client has to ask for the challenge
    // before it can compute the key.
    const auto challenge = co_await pbx.Actions().Next(kWait);
    const auto login = co_await pbx.Actions().Next(kWait);
    CO_ASSERT_TRUE(challenge && login);
    EXPECT_EQ(*challenge, (Message{{"Action", "Challenge"}, {"AuthType", "MD5"}}));
    // Comparing the whole map proves that no Secret header goes along with the key.
    EXPECT_EQ(*login, (Message{{"Action", "Login"},
                               {"AuthType", "MD5"},
                               {"Key", "d7994fd8cd10e2224514d095d0fd3f7b"},
                               {"Username", "guest"}}));
  });
}

}  // namespace
}  // namespace telquist::ami
