/*
 * Checks how the service reports its state to a service manager over a Unix socket, from the
 * address of that socket up to the periodic watchdog ping. The tests build on one another: opening
 * a NotifySocket and sending through it, reading the settings from environment variables, judging
 * by a LoopPulse whether a loop is alive, and last a Notifier that joins these. A Manager plays
 * the receiving end; it is bound to its address before a message is sent, and Take hands over what
 * has arrived. The watchdog tests run an io_context themselves, so the coroutine makes progress
 * only while they do.
 */
#include <gtest/gtest.h>
#include <sys/un.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/loop_pulse.hpp"
#include "core/channel.hpp"
#include "core/notify/notifier.hpp"
#include "core/notify/notify_socket.hpp"
#include "support/notify_manager.hpp"
#include "support/wait_until.hpp"

namespace telquist::notify {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::AbstractAddress;
using testing::Manager;
using testing::PathAddress;

TEST(NotifySocket, DeliversToAPathAndToAnAbstractName) {
  for (const std::string& address : {PathAddress(), AbstractAddress()}) {
    // The manager binds first, because a send to an address that nobody is bound to fails.
    Manager manager(address);
    ASSERT_TRUE(manager.Bound()) << address;
    auto socket = NotifySocket::Open(address);
    ASSERT_TRUE(socket.has_value()) << address << ": " << socket.error().Text();
    // Send returns an optional error, so false means that the message went out.
    EXPECT_FALSE(socket->Send("READY=1"));
    EXPECT_FALSE(socket->Send("STATUS=a\nWATCHDOG=1"));
    // Two sends make two messages: the line feed in the second separates two assignments but does
    // not split the message.
    EXPECT_EQ(manager.Take(), (std::vector<std::string>{"READY=1", "STATUS=a\nWATCHDOG=1"}))
        << address;
  }
}

// `first` and then letters, `length` characters in all.
std::string address(char first, std::size_t length) {
  // The length must be at least 1, since front() of an empty string is undefined. For example,
  // address('/', 4) gives "/aaa".
  std::string text(length, 'a');
  text.front() = first;
  return text;
}

TEST(NotifySocket, RefusesWhatIsNoSocketAddress) {
  // Taken from the platform's own structure, so the limits below follow its size.
  constexpr std::size_t kRoom = sizeof(sockaddr_un{}.sun_path);
  const std::string wrongForm = "notify socket: want an absolute path or an @name";
  const std::string tooLong = "notify socket: address too long";
  const std::map<std::string, std::string> cases = {
      {"", wrongForm},
      {"run/notify", wrongForm},
      {"@", wrongForm},
      {"vsock:2:1234", wrongForm},
      {address('/', kRoom), tooLong},
      {address('@', kRoom + 1), tooLong},
  };
  for (const auto& [given, text] : cases) {
    auto socket = NotifySocket::Open(given);
    ASSERT_FALSE(socket.has_value()) << given;
    EXPECT_EQ(socket.error().Text(), text) << given;
  }
  // The longest that fits: a path with its NUL, an abstract name without one.
  EXPECT_TRUE(NotifySocket::Open(address('/', kRoom - 1)));
  // The @ takes the place of the leading NUL that marks an abstract name, so it needs no extra
  // byte. On Linux, where sun_path has 108 bytes, 108 characters fit here but only 107 in a path.
  EXPECT_TRUE(NotifySocket::Open(address('@', kRoom)));
}

TEST(NotifySocket, ReportsAManagerThatIsNotThere) {
  // Open succeeds although nobody is bound to this path; the absence shows only when something is
  // sent.
  auto socket = NotifySocket::Open(PathAddress());
  ASSERT_TRUE(socket.has_value());
  const auto failure = socket->Send("READY=1");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Text(), "notify socket: No such file or directory");
}

// One environment and what must come of it. The watchdog is compared only if notifies is true, as
// there are no settings otherwise.
struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool notifies;
  std::optional<std::chrono::microseconds> watchdog;
};

TEST(NotifySettings, FromTheEnvironment) {
  // Passed in as the process's own ID, so that WATCHDOG_PID can match it ("4242") or not ("1")
  // whatever process runs the test.
  constexpr pid_t kSelf = 4242;
  const std::string socket = "/run/systemd/notify";
  // WATCHDOG_USEC counts microseconds: "30000000" is 30 s and "1000" is 1 ms. A value that cannot
  // be used, or a WATCHDOG_PID that is unreadable or another's, turns off the watchdog but leaves
  // the notifications on. An empty NOTIFY_SOCKET turns off both.
  const std::vector<SettingsCase> cases = {
      {"nothing", {}, false, std::nullopt},
      {"empty socket", {{"NOTIFY_SOCKET", ""}, {"WATCHDOG_USEC", "1000"}}, false, std::nullopt},
      {"socket alone", {{"NOTIFY_SOCKET", socket}}, true, std::nullopt},
      {"watchdog", {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "30000000"}}, true, 30s},
      {"watchdog for us",
       {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "1000"}, {"WATCHDOG_PID", "4242"}},
       true,
       1ms},
      {"watchdog for another process",
       {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "1000"}, {"WATCHDOG_PID", "1"}},
       true,
       std::nullopt},
      {"unreadable pid",
       {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "1000"}, {"WATCHDOG_PID", "x"}},
       true,
       std::nullopt},
      {"zero", {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "0"}}, true, std::nullopt},
      {"negative", {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "-5"}}, true, std::nullopt},
      {"with a unit", {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "30s"}}, true, std::nullopt},
      {"empty", {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", ""}}, true, std::nullopt},
      {"beyond a year",
       {{"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", "99999999999999999999"}},
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto settings = SettingsFrom(
        [&](const std::string& name) -> std::optional<std::string> {
          // A variable missing from the map is unset, which is not the same as one present with an
          // empty value.
          const auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        kSelf);
    ASSERT_EQ(settings.has_value(), c.notifies) << c.name;
    // Where no settings are expected and none came, there is nothing to dereference below.
    if (!settings) continue;
    EXPECT_EQ(settings->socket, socket) << c.name;
    EXPECT_EQ(settings->watchdog, c.watchdog) << c.name;
  }
}

// The state of a loop at one instant and the verdict on it. busyFor says how long ago the current
// item was taken.
struct PulseCase {
  const char* name;
  std::optional<Clock::duration> busyFor;  // none: waiting for work
  bool ended;
  bool alive;
};

TEST(LoopPulse, AliveWhileWaitingOrBusyForLessThanTheLimit) {
  constexpr auto kLimit = 30s;
  // The limit itself is already too long: 29.999 s is alive, 30 s is not. An ended loop is dead
  // even if it was busy for no time at all.
  const std::vector<PulseCase> cases = {
      {"waiting", std::nullopt, false, true},
      {"just took an item", 0s, false, true},
      {"busy for less than the limit", kLimit - 1ms, false, true},
      {"busy for the limit", kLimit, false, false},
      {"busy for an hour", 1h, false, false},
      {"ended while waiting", std::nullopt, true, false},
      {"ended while busy", 0s, true, false},
  };
  // One instant serves all cases, so the edge at exactly 30 s can be hit however slowly the test
  // runs.
  const auto now = Clock::now();
  for (const auto& c : cases) {
    LoopPulse pulse;
    // Without a busyFor the pulse stays as constructed, which must count as waiting.
    if (c.busyFor) pulse.Busy(now - *c.busyFor);
    if (c.ended) pulse.Ended();
    EXPECT_EQ(pulse.Alive(now, kLimit), c.alive) << c.name;
  }
  LoopPulse pulse;
  pulse.Busy(now - 1h);
  // This must clear the hour-old start of work, or an idle loop would look stuck.
  pulse.Waiting();
  EXPECT_TRUE(pulse.Alive(now, kLimit)) << "waiting again after a long item";

  // Held up by the broker's flow control for longer than the limit, the loop lives; once the
  // broker is not the reason, or the loop has ended, it does not.
  bool held = true;
  LoopPulse flow;
  // The predicate refers to the variable, so the assignments below change its answer without
  // registering it again.
  flow.HeldWhile([&held] { return held; });
  flow.Busy(now - 1h);
  EXPECT_TRUE(flow.Alive(now, kLimit)) << "held by the broker";
  held = false;
  EXPECT_FALSE(flow.Alive(now, kLimit)) << "stuck for another reason";
  // Held again, so that the last check turns on the end of the loop alone.
  held = true;
  flow.Ended();
  EXPECT_FALSE(flow.Alive(now, kLimit)) << "ended while held";
}

TEST(Notifier, SendsAStatusOnlyWhenItChangesAndReportsTheFirstFailureOnly) {
  Manager manager(AbstractAddress());
  ASSERT_TRUE(manager.Bound());
  auto notifier = Notifier::Open({manager.Address(), std::nullopt});
  ASSERT_TRUE(notifier.has_value());
  (*notifier)->Status("broker connected");
  (*notifier)->Status("broker connected");
  (*notifier)->Status("broker not connected");
  (*notifier)->Send("READY=1");
  // Four calls leave three messages: only the repeated status is dropped.
  EXPECT_EQ(manager.Take(), (std::vector<std::string>{"STATUS=broker connected",
                                                      "STATUS=broker not connected", "READY=1"}));

  auto absent = Notifier::Open({PathAddress(), std::nullopt});
  ASSERT_TRUE(absent.has_value());
  std::vector<std::string> failures;
  (*absent)->OnFirstFailure([&](const core::Error& error) { failures.push_back(error.Text()); });
  (*absent)->Send("READY=1");
  (*absent)->Send("WATCHDOG=1");
  // Both sends fail, as nobody is bound to the path, but the callback runs for the first alone.
  EXPECT_EQ(failures, (std::vector<std::string>{"notify socket: No such file or directory"}));
}

// The pings at their cadence while the loop lives, none while it is stuck, and the end at stop.
TEST(Notifier, WatchdogPingsOnlyWhileTheLoopLives) {
  constexpr auto kInterval = 100ms;
  asio::io_context io;
  Manager manager(AbstractAddress());
  ASSERT_TRUE(manager.Bound());
  auto opened = Notifier::Open({manager.Address(), kInterval});
  ASSERT_TRUE(opened.has_value());
  const NotifierPtr& notifier = *opened;
  // No item is sent on this channel; closing it is what ends Watch.
  const auto stop = core::MakeChannel<core::Empty>(io.get_executor(), 1);
  bool watching = true;
  // The handler drops any exception and records only that the coroutine is over.
  asio::co_spawn(io, Watch(notifier, stop), [&](std::exception_ptr) { watching = false; });

  std::vector<std::string> got;
  // Runs the service's thread until `done` holds or the deadline passes.
  auto runUntil = [&](auto done) {
    return telquist::testing::WaitUntil(
        io,
        [&] {
          // Messages are collected before done() looks at them, and got keeps those of earlier
          // checks until it is cleared.
          for (auto& message : manager.Take())
            got.push_back(std::move(message));
          return done();
        },
        10s);
  };
  const auto started = Clock::now();
  ASSERT_TRUE(runUntil([&] { return got.size() >= 3; }));
  EXPECT_EQ(got, std::vector<std::string>(3, "WATCHDOG=1"));
  // Two waits of 50 ms lie between the first ping and the third, so less than 100 ms would mean
  // pings that come too fast. No upper bound is checked, as a busy machine may be late.
  EXPECT_GE(Clock::now() - started, kInterval) << "three pings take two half intervals";

  // Stuck: the watchdog's checks over three half intervals, then a mark through the same socket,
  // in timer order; nothing but the mark may come.
  notifier->Pulse()->Busy(Clock::now() - 1h);
  // The old pings must go, since the next wait ends as soon as got holds anything.
  got.clear();
  asio::steady_timer mark(io, 3 * kInterval / 2);
  mark.async_wait([&](const asio::error_code&) { notifier->Send("MARK"); });
  ASSERT_TRUE(runUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"MARK"}) << "pings from a stuck loop";

  // A stuck loop silences the watchdog but does not end it: the same coroutine must ping again.
  notifier->Pulse()->Waiting();
  got.clear();
  ASSERT_TRUE(runUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"WATCHDOG=1"}) << "pings again once the loop moves";

  stop->Close();
  EXPECT_TRUE(runUntil([&] { return !watching; })) << "the watchdog ends at stop";
}

TEST(Notifier, NoWatchdogWithoutAnInterval) {
  asio::io_context io;
  Manager manager(AbstractAddress());
  auto notifier = Notifier::Open({manager.Address(), std::nullopt});
  ASSERT_TRUE(notifier.has_value());
  bool watching = true;
  // The test keeps no handle on this channel and cannot close it, so Watch has to end by itself.
  asio::co_spawn(io, Watch(*notifier, core::MakeChannel<core::Empty>(io.get_executor(), 1)),
                 [&](std::exception_ptr) { watching = false; });
  // run_for returns early once io has no work left, so the full 50 ms pass only if something is
  // still pending.
  io.run_for(50ms);
  EXPECT_FALSE(watching);
  EXPECT_TRUE(manager.Take().empty());
}

}  // namespace
}  // namespace telquist::notify
