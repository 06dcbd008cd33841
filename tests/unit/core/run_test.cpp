#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>

#include "core/service_record.hpp"
#include "fake_component.hpp"

namespace telquist::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeComponent;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Start = FakeComponent::Start;
using namespace std::chrono_literals;

constexpr std::string_view kTime = "2021-10-05T11:03:27.123Z";

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    setenv("TZ", "UTC0", 1);
    tzset();
    svc.humanReadableLog = true;
    svc.loggerOptions.sink = [this](std::string_view line) { onLine(line); };
    svc.loggerOptions.clock = [] { return std::chrono::system_clock::time_point(1633431807123ms); };
    svc.setupLogger();
  }

  std::shared_ptr<FakeComponent> add(std::string id, std::vector<std::string> deps = {}) {
    auto component = std::make_shared<FakeComponent>(std::move(id), std::move(deps), journal);
    EXPECT_EQ(svc.AddComponent(component), std::nullopt);
    return component;
  }

  // Runs the service to its end, with a deadline in case it never gets there.
  std::optional<ExitStatusError> run() {
    bool timedOut = false;
    asio::steady_timer deadline(io, 20s);
    deadline.async_wait([&](const asio::error_code& ec) {
      if (!ec) {
        timedOut = true;
        io.stop();
      }
    });
    auto result = RunUntilDone(io, svc.bootstrapInternal());
    EXPECT_FALSE(timedOut) << "the run did not end";
    return result;
  }

  void onLine(std::string_view line) {
    lines.emplace_back(line);
    // Console layout: time, level, message, fields, separated by tabs.
    const auto from = line.find('\t', line.find('\t') + 1) + 1;
    const auto to = line.find('\t', from);
    messages.emplace_back(line.substr(from, to - from));
    if (messages.back() == "service bootstrap completed" && afterStartup) afterStartup();
  }

  // After "service bootstrap completed": raise SIGTERM once the run waits for it.
  void raiseSigtermAfterStartup() {
    afterStartup = [this] { asio::post(io, [] { std::raise(SIGTERM); }); };
  }

  asio::io_context io;
  service svc{"telquist", "v1", io};
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::function<void()> afterStartup;
  std::vector<std::string> lines;
  std::vector<std::string> messages;
};

class ReadyTest : public RunTest, public ::testing::WithParamInterface<Start> {};

// Every component signals ready in the same way (closing, or one item); SIGTERM then stops all.
// A second SIGTERM while the stop is under way changes nothing.
TEST_P(ReadyTest, StartsInOrderAndStopsAllOnSigterm) {
  for (const auto& component :
       {add("rabbitmq-broker"), add("asterisk"), add("handler", {"asterisk", "rabbitmq-broker"})}) {
    component->start = GetParam();
    component->onStop = [] { std::raise(SIGTERM); };
  }
  raiseSigtermAfterStartup();

  const auto result = run();

  EXPECT_EQ(result, std::nullopt);
  EXPECT_THAT(
      messages,
      ElementsAre("bootstrapping service components...",
                  "bootstrap sequence: asterisk, rabbitmq-broker, handler",
                  "initializing component [asterisk]...", "component initialized [asterisk]",
                  "initializing component [rabbitmq-broker]...",
                  "component initialized [rabbitmq-broker]", "initializing component [handler]...",
                  "component initialized [handler]", "service bootstrap completed",
                  "waiting for shutdown to complete...", "shutdown completed"));
  EXPECT_EQ(lines.front(), std::string(kTime) +
                               "\tinfo\tbootstrapping service components...\t"
                               R"({"service": "telquist"})"
                               "\n");
  ASSERT_EQ(journal->size(), 6u);
  EXPECT_THAT(std::vector(journal->begin(), journal->begin() + 3),
              ElementsAre("start asterisk", "start rabbitmq-broker", "start handler"));
  EXPECT_THAT(std::vector(journal->begin() + 3, journal->end()),
              UnorderedElementsAre("stop asterisk", "stop rabbitmq-broker", "stop handler"));
  EXPECT_TRUE(svc.shutdown);
}

INSTANTIATE_TEST_SUITE_P(ReadyBy, ReadyTest,
                         ::testing::Values(Start::kCloseReady, Start::kSendReady),
                         [](const auto& info) {
                           return info.param == Start::kCloseReady ? "Close" : "Item";
                         });

struct StartFailureCase {
  std::string name;
  Start start;
  std::string text;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StartFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StartFailureTest : public RunTest, public ::testing::WithParamInterface<StartFailureCase> {};

// The run ends at once with status 1; nothing after the failed component starts, nothing stops.
TEST_P(StartFailureTest, EndsWithStatusOneAndStartsNothingMore) {
  add("a");
  add("b", {"a"})->start = GetParam().start;
  add("c", {"b"});

  const auto result = run();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status(), 1);
  EXPECT_EQ(result->Text(), GetParam().text);
  EXPECT_EQ(messages.back(), "initializing component [b]...");
  EXPECT_THAT(messages, Not(::testing::Contains("component initialized [b]")));
  EXPECT_THAT(*journal, ElementsAre("start a", "start b"));
  EXPECT_FALSE(svc.shutdown);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest,
                         ::testing::Values(StartFailureCase{"ErrorSent", Start::kFail,
                                                            "cannot start"},
                                           StartFailureCase{"ExceptionEscaped", Start::kThrow,
                                                            "component [b] failed: boom"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunTest, UnorderableDependenciesStartNothing) {
  add("a", {"nobody"});

  const auto result = run();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status(), 1);
  EXPECT_EQ(result->Text(), "1 error occurred:\n\t* circular dependency found: [a]\n\n");
  EXPECT_THAT(messages, ElementsAre("bootstrapping service components..."));
  EXPECT_TRUE(journal->empty());
}

// An error after start-up stops the service in order, and the run then reports it (status 1).
TEST_F(RunTest, ErrorAfterStartupStopsInOrderAndFails) {
  auto trigger = MakeChannel<Empty>(io.get_executor(), 1);
  auto broker = add("rabbitmq-broker");
  broker->errorsAfterStart = {"connection lost"};
  broker->trigger = trigger;
  add("handler", {"rabbitmq-broker"});
  afterStartup = [trigger] { trigger->Close(); };

  const auto result = run();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status(), 1);
  EXPECT_EQ(result->Text(), "connection lost");
  EXPECT_THAT(std::vector(messages.end() - 4, messages.end()),
              ElementsAre("service bootstrap completed", "caught service error",
                          "waiting for shutdown to complete...", "shutdown completed"));
  EXPECT_EQ(lines[lines.size() - 3], std::string(kTime) +
                                         "\terror\tcaught service error\t"
                                         R"({"service": "telquist", "error": "connection lost"})"
                                         "\n");
  EXPECT_THAT(*journal, IsSupersetOf({"sent rabbitmq-broker connection lost",
                                      "stop rabbitmq-broker", "stop handler"}));
}

// An exception that escapes a running component is its error: the same orderly stop, status 1,
// and the stop does not wait for the run that is already gone.
TEST_F(RunTest, ExceptionAfterStartupStopsInOrderAndFails) {
  auto trigger = MakeChannel<Empty>(io.get_executor(), 1);
  auto pbx = add("asterisk");
  pbx->start = Start::kThrowLater;
  pbx->trigger = trigger;
  add("handler", {"asterisk"});
  afterStartup = [trigger] { trigger->Close(); };

  const auto result = run();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status(), 1);
  EXPECT_EQ(result->Text(), "component [asterisk] failed: late boom");
  EXPECT_THAT(std::vector(messages.end() - 3, messages.end()),
              ElementsAre("caught service error", "waiting for shutdown to complete...",
                          "shutdown completed"));
  EXPECT_THAT(*journal, ElementsAre("start asterisk", "start handler", "stop handler"));
}

// Only one error is taken after start-up; the second sender stays blocked, and the run still ends.
TEST_F(RunTest, SecondErrorStaysBlockedWhileTheRunEnds) {
  auto trigger = MakeChannel<Empty>(io.get_executor(), 1);
  for (auto [id, text] : {std::pair{"a", "first"}, std::pair{"b", "second"}}) {
    auto component = add(id);
    component->errorsAfterStart = {text};
    component->trigger = trigger;
  }
  afterStartup = [trigger] { trigger->Close(); };

  const auto result = run();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Text(), "first");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "caught service error"), 1);
  EXPECT_EQ(messages.back(), "shutdown completed");
  EXPECT_THAT(*journal, IsSupersetOf({"sent a first", "stop a", "stop b"}));
  EXPECT_THAT(*journal, Not(::testing::Contains("sent b second")));
}

// Before "service bootstrap completed" the signals keep their default effect.
TEST_F(RunTest, SigintDuringStartupEndsTheProcess) {
  add("a")->beforeReady = [] { std::raise(SIGINT); };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGINT), "");
}

// A manager may stop the service the moment it reads READY=1. The notification socket here
// raises SIGTERM in this process when a datagram reaches it (O_ASYNC with F_SETSIG), so the signal
// comes while READY=1 is being sent: it must already be taken then, and the service stops with 0.
TEST_F(RunTest, SigtermTheMomentReadinessIsAnnouncedStopsInOrder) {
  add("a");
  EXPECT_EXIT(
      {
        const std::string name = "telquist-run-test-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(::time(nullptr));
        const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract namespace
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (manager < 0 || ::bind(manager, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::fcntl(manager, F_SETOWN, ::getpid()) != 0 ||
            ::fcntl(manager, F_SETSIG, SIGTERM) != 0 ||
            ::fcntl(manager, F_SETFL, ::fcntl(manager, F_GETFL) | O_ASYNC) != 0) {
          std::_Exit(3);
        }
        svc.setupNotifier([&name](const std::string& key) -> std::optional<std::string> {
          if (key == "NOTIFY_SOCKET") return "@" + name;
          return std::nullopt;
        });
        const auto result = run();
        char received[64] = {};
        const auto n = ::recv(manager, received, sizeof received - 1, MSG_DONTWAIT);
        const bool ready =
            n > 0 && std::string_view(received, static_cast<std::size_t>(n)) == "READY=1";
        std::_Exit(!result && ready && messages.back() == "shutdown completed" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telquist::core
