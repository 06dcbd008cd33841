/*
 * Checks how the broker component connects, stops and reconnects, against a real broker and
 * against nodes that refuse or hang. The tests write a YAML section, pass it to Configure, call
 * Start, which only queues the run, and then RunBody, which drives the io_context while a
 * coroutine waits on log lines and signals. What has to hold for the whole run is checked after
 * RunBody, on the collected log. Tests that cut connections or stop the broker do it through
 * rabbitmqctl and are skipped when its variable is unset.
 */
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <string>
#include <utility>

#include "broker_fixture.hpp"
#include "support/broker_ctl.hpp"

namespace telquist::rabbitmqbroker::testing {
namespace {

using telquist::testing::RabbitmqCtl;
using telquist::testing::RabbitmqCtlNow;

// Put into URLs as a credential and then searched for in the log, so the text must be one that no
// ordinary log line contains.
constexpr const char* kPassword = "pw-never-logged-7q";

// The quotes keep an empty URL an empty string; without them YAML would read the value as null.
// The URL goes in unescaped, so it must not hold a double quote or a backslash.
std::string Section(const std::string& url) {
  return "rabbitmq-broker:\n  url: \"" + url + "\"\n";
}

// The order of `urls` is kept in the list, and the tests below depend on it for which node is
// tried first.
std::string NodesSection(const std::vector<std::string>& urls) {
  std::string yaml = "rabbitmq-broker:\n  urls:\n";
  for (const auto& url : urls)
    yaml += "    - \"" + url + "\"\n";
  return yaml;
}

// `url` with its host replaced: the same broker under another name, as a second node.
std::string WithHost(const amqp::Uri& uri, const std::string& host) {
  // User, password and port carry over from `uri`; the scheme and the path are fixed here,
  // whatever `uri` had.
  return "amqp://" + uri.username + ":" + uri.password + "@" + host + ":" +
         std::to_string(uri.port) + "/";
}

// A node that takes connections and never says a word: hung, as a stopped process would be.
class SilentNode {
 public:
  // Port 0 lets the system pick a free port, which Port() reads back. The acceptor listens as soon
  // as it is built, so the port is valid before the io_context runs.
  explicit SilentNode(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    // The handler holds `this`, so the node must outlive the running of the io_context. When the
    // acceptor is destroyed the pending accept ends with an error, and the handler returns before
    // touching any member.
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      // Keeping the socket keeps the connection open. If it were dropped here, the peer would see
      // a close at once instead of a silence that has to time out.
      held_.push_back(std::move(socket));
      accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
};

using ConnectionTest = BrokerComponentTest;

TEST_F(ConnectionTest, StartFailuresReportTheErrorAndNeverLogThePassword) {
  const std::string hostPort = inspectorUri.host + ":" + std::to_string(inspectorUri.port);
  const std::string userInfo = std::string("guest:") + kPassword + "@";
  // `error` is compared as the beginning of the logged error value, with no closing quote, so the
  // empty one in the last case accepts any text. The backslashes in the wrong password case are
  // the JSON escapes of the log line.
  const struct {
    const char* name;
    std::string url;
    const char* message;
    std::string error;
  } cases[] = {
      {"other scheme", "http://" + userInfo + hostPort + "/", "parse rabbitmq url error",
       "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"empty", "", "parse rabbitmq url error",
       "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"space", "amqp://" + userInfo + hostPort + "/a b", "parse rabbitmq url error",
       "URI must not contain whitespace"},
      {"wrong password", "amqp://" + userInfo + hostPort + "/", "connection error",
       R"(Exception (403) Reason: \"username or password not allowed\")"},
      {"nobody listening", "amqp://" + userInfo + "127.0.0.1:1/", "connection error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness for each case gives it its own io_context, log and signals, so the counts below
    // cover one run. The fixture's own harness lends just the broker's host and port.
    Harness h;
    // Configure accepts even the malformed URLs; they are parsed during the run, so the failure
    // arrives through `errors`.
    ASSERT_EQ(h.Configure(Section(c.url)), std::nullopt);
    h.Start();
    std::optional<core::Error> reported;
    h.RunBody([&]() -> asio::awaitable<void> {
      // The channel is made with capacity 0, so the error is taken before waiting for the count to
      // drop: a run still handing over its error could not end.
      reported = co_await NextOf(*h.errors);
      co_await h.running->WaitZero();
    });

    // Checked out here because the ASSERT macros use a plain return, which a coroutine cannot
    // contain; inside the bodies CO_ASSERT_TRUE takes their place.
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(h.running->Count(), 0u);
    EXPECT_TRUE(h.ready->IsOpen()) << "ready must not be signalled";
    EXPECT_EQ(reported->Text().find(kPassword), std::string::npos) << reported->Text();
    EXPECT_EQ(h.log.CountLogged(Msg("connected")), 0u);
    // Searched without Msg, so that the password counts in any field of a line, not just in the
    // message.
    EXPECT_EQ(h.log.CountLogged(kPassword), 0u);
    bool found = false;
    for (const auto& line : h.log.all) {
      if (line.find(Msg(c.message)) == std::string::npos) continue;
      found = true;
      EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("component":"rabbitmq-broker")"), std::string::npos) << line;
      EXPECT_NE(line.find("\"error\":\"" + c.error), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << "no line " << c.message;
  }
}

TEST_F(ConnectionTest, ConnectsThenStopsInOrder) {
  ASSERT_EQ(Configure(Section(url)), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    // One string over adjacent fields, so their order in the line counts too. It expects
    // TELQUIST_AMQP_URL to use plain amqp and the virtual host "/".
    const std::string connecting = "\"scheme\":\"amqp\",\"host\":\"" + inspectorUri.host +
                                   "\",\"port\":" + std::to_string(inspectorUri.port) +
                                   ",\"virtual-host\":\"/\"";
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connecting..."), connecting));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    CO_ASSERT_TRUE(!(co_await ready->Receive()).has_value());  // closed, not written
    // Held across the stop, so that this same connection can be asked afterwards whether it was
    // closed.
    const BrokerConnection connection = broker->Client();
    CO_ASSERT_TRUE(connection && !connection->IsClosed());

    // RunBody closes `stop` again once the body is over, so a second Close must be harmless.
    stop->Close();
    CO_ASSERT_TRUE(co_await log.Logged(Msg("shutdown signal received...")));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("disconnecting...")));
    // The watcher sees the clean close; its line may come before or after "disconnected".
    CO_ASSERT_TRUE((co_await finished.Next(kWait)).has_value());
    // The run's completion handler has fired by now, so the count and the run's own log lines are
    // final and need no further waiting.
    EXPECT_EQ(running->Count(), 0u);
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_EQ(log.CountLogged(Msg("disconnected")), 1u);
    // Msg includes the closing quote, so this does not match the longer "connection closed, try to
    // reconnect", which is counted separately below.
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connection closed")));
    EXPECT_EQ(log.CountLogged(Msg("connection closed, try to reconnect")), 0u);
  });
  // "disconnected" is the run's last line; "connection closed" comes from the watcher.
  std::vector<std::string> messages;
  // Collects the three messages in log order; comparing the whole vector then checks their order
  // and that each came exactly once.
  for (const auto& line : log.all) {
    for (const char* m : {"shutdown signal received...", "disconnecting...", "disconnected"}) {
      if (line.find(Msg(m)) != std::string::npos) messages.emplace_back(m);
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"shutdown signal received...", "disconnecting...",
                                                "disconnected"}));
  // Neither the URI nor its user information reaches the log.
  EXPECT_EQ(log.CountLogged(url), 0u);
  EXPECT_EQ(log.CountLogged(inspectorUri.username + ":" + inspectorUri.password + "@"), 0u);
}

TEST_F(ConnectionTest, ReconnectsAfterTheBrokerClosesTheConnection) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  ASSERT_EQ(Configure(Section(url)), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const BrokerConnection first = broker->Client();

    // The text after the command becomes the close reason and returns in the logged error below.
    // The command cuts every client of the broker, so nothing else should be using it meanwhile.
    EXPECT_EQ(co_await RabbitmqCtl(rabbitmqctl, "close_all_connections broker-it-forced"), 0);

    CO_ASSERT_TRUE(co_await log.Logged(
        Msg("connection closed, try to reconnect"), R"("level":"warn")",
        R"("error":"Exception (320) Reason: \"CONNECTION_FORCED - broker-it-forced\"")"));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("reconnect success")));
    // Asked for after "reconnect success"; earlier, the component could still be holding the lost
    // connection.
    const BrokerConnection second = broker->Client();
    CO_ASSERT_TRUE(second && second != first && !second->IsClosed());

    // The new connection is watched in its turn, and stopping closes it.
    stop->Close();
    CO_ASSERT_TRUE((co_await finished.Next(kWait)).has_value());
    EXPECT_TRUE(second->IsClosed());
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connection closed")));
  });
}

// While the broker is down every attempt fails and is logged; once it is back the watcher
// connects again.
TEST_F(ConnectionTest, KeepsTryingWhileTheBrokerIsDown) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  // Whatever happens in the test, the broker is started again for the tests after it.
  struct Restart {
    std::string rabbitmqctl;
    bool done = false;
    // Also runs when an assertion leaves the test early. A destructor cannot co_await, hence the
    // blocking variant of the command.
    ~Restart() {
      if (!done) {
        EXPECT_EQ(RabbitmqCtlNow(rabbitmqctl, "start_app"), 0);
      }
    }
  } restart{rabbitmqctl};

  ASSERT_EQ(Configure(Section(url)), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    // stop_app stops the broker but leaves its Erlang node running, so rabbitmqctl can still reach
    // it for start_app.
    CO_ASSERT_TRUE(co_await RabbitmqCtl(rabbitmqctl, "stop_app") == 0);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connection closed, try to reconnect"),
                                       R"("level":"warn")", "Exception (320)"));
    // Two failures are awaited, so that a single attempt is not enough to pass.
    for (int i = 0; i < 2; ++i) {
      CO_ASSERT_TRUE(
          co_await log.Logged(Msg("reconnect error"), R"("level":"info")", R"("error":")"));
    }
    // From here the body starts the broker itself, and the destructor must not issue the command
    // again.
    restart.done = true;
    EXPECT_EQ(co_await RabbitmqCtl(rabbitmqctl, "start_app"), 0);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("reconnect success")));
    CO_ASSERT_TRUE(broker->Client() && !broker->Client()->IsClosed());
  });
}

// A round over several nodes passes over a refused one and a hung one (within its share of the
// round) and takes the first that completes the handshake, naming each node by host and port.
TEST_F(ConnectionTest, ConnectsToTheFirstNodeThatAnswersAndNamesEachNode) {
  SilentNode silent(io);
  // In order: a port where nothing listens, the silent node, and the real broker. The waits below
  // follow the same order.
  ASSERT_EQ(Configure(NodesSection({"amqp://guest:" + std::string(kPassword) + "@127.0.0.1:1/",
                                    "amqp://guest:" + std::string(kPassword) +
                                        "@127.0.0.1:" + std::to_string(silent.Port()) + "/",
                                    url})),
            std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("node connect error"), R"("level":"warn")",
                                       R"("host":"127.0.0.1","port":1)", "Connection refused"));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("node connect error"),
                                       "\"port\":" + std::to_string(silent.Port()), "timed out"));
    CO_ASSERT_TRUE(
        co_await log.Logged(Msg("connected"), "\"port\":" + std::to_string(inspectorUri.port)));
    CO_ASSERT_TRUE(!(co_await ready->Receive()).has_value());
    // One line per node means a single round was enough; a second round would add more.
    EXPECT_EQ(log.CountLogged(Msg("connecting...")), 3u);
  });
  EXPECT_EQ(log.CountLogged(kPassword), 0u);
  // The "@" ties the match to a URL's user information, since the password alone might be a word
  // that occurs elsewhere in the log.
  EXPECT_EQ(log.CountLogged(inspectorUri.password + "@"), 0u);
}

TEST_F(ConnectionTest, NoNodeAnsweringAtStartFailsNamingEveryNode) {
  ASSERT_EQ(Configure(NodesSection({"amqp://guest:" + std::string(kPassword) + "@127.0.0.1:1/",
                                    "amqp://guest:" + std::string(kPassword) + "@127.0.0.1:2/"})),
            std::nullopt);
  Start();
  std::optional<core::Error> reported;
  RunBody([&]() -> asio::awaitable<void> {
    reported = co_await NextOf(*errors);
    co_await running->WaitZero();
  });
  ASSERT_TRUE(reported.has_value());
  // Compared whole: the failures are joined in the order of the list, each with host and port and
  // without credentials.
  EXPECT_EQ(reported->Text(),
            "cannot connect to 127.0.0.1:1: Connection refused; "
            "cannot connect to 127.0.0.1:2: Connection refused");
  EXPECT_EQ(log.CountLogged(Msg("connection error")), 1u);
  EXPECT_EQ(log.CountLogged(kPassword), 0u);
}

// After a loss the round begins at the node after the one used last: the same broker under two
// names, so that the log tells which one was taken.
TEST_F(ConnectionTest, ReconnectsToTheNodeAfterTheOneUsedLast) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  // Both names must lead to the same broker, so "localhost" has to resolve to an address it
  // listens on.
  ASSERT_EQ(Configure(NodesSection(
                {WithHost(inspectorUri, "127.0.0.1"), WithHost(inspectorUri, "localhost")})),
            std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected"), R"("host":"127.0.0.1")"));
    // The start takes the first node, 127.0.0.1. After the first loss the round begins at
    // localhost, and after the second it wraps around to 127.0.0.1.
    for (const char* host : {R"("host":"localhost","port")", R"("host":"127.0.0.1","port")"}) {
      EXPECT_EQ(co_await RabbitmqCtl(rabbitmqctl, "close_all_connections broker-it-forced"), 0);
      CO_ASSERT_TRUE(co_await log.Logged(Msg("connection closed, try to reconnect")));
      CO_ASSERT_TRUE(co_await log.Logged(Msg("reconnect success"), host));
    }
    // With no failed attempt logged, each node was taken because its turn came, not because the
    // other one had failed.
    EXPECT_EQ(log.CountLogged(Msg("reconnect error")), 0u);
  });
}

}  // namespace
}  // namespace telquist::rabbitmqbroker::testing
