/*
 * Checks the status text made from the two connection states and the device count, and the
 * coroutine that sends it as STATUS= to a service manager. The coroutine runs on the test's own
 * io_context, with a test manager collecting the messages.
 */
#include "handler/status.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "support/notify_manager.hpp"
#include "support/wait_until.hpp"

namespace telquist::handler {
namespace {

using namespace std::chrono_literals;

// The singular "device" belongs to a count of 1 alone; 0 takes the plural.
TEST(StatusLine, SaysWhatHolds) {
  EXPECT_EQ(StatusLine(true, true, 3), "broker connected, PBX logged in, 3 devices");
  EXPECT_EQ(StatusLine(false, true, 1), "broker not connected, PBX logged in, 1 device");
  EXPECT_EQ(StatusLine(true, false, 0), "broker connected, PBX not logged in, 0 devices");
}

// Peers that never connected: the line says so once, however often it is looked at, and the
// reporting ends at stop.
TEST(ReportStatus, OnceUntilItChangesAndUntilStop) {
  asio::io_context io;
  notify::testing::Manager manager(notify::testing::AbstractAddress());
  ASSERT_TRUE(manager.Bound());
  auto notifier = notify::Notifier::Open({manager.Address(), std::nullopt});
  ASSERT_TRUE(notifier.has_value());
  const auto pbx = std::dynamic_pointer_cast<asterisk::PBX>(asterisk::Create(io.get_executor()));
  const auto broker = std::make_shared<testing::QueueKeepingBroker>(io.get_executor());
  const auto stop = core::MakeChannel<core::Empty>(io.get_executor(), 1);
  bool reporting = true;
  // The completion handler clears `reporting`, the test's only sign that the coroutine has
  // returned.
  asio::co_spawn(io, ReportStatus(*notifier, pbx, broker, 2, stop, 5ms), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    reporting = false;
  });
  // Several looks at the peers.
  io.run_for(50ms);
  // Comparing the whole list, not just its first entry, makes a repeated line fail.
  EXPECT_EQ(manager.Take(),
            std::vector<std::string>{"STATUS=broker not connected, PBX not logged in, 2 devices"});
  stop->Close();
  // Closing `stop` is not enough: the coroutine ends only while `io` runs.
  EXPECT_TRUE(telquist::testing::WaitUntil(
      io, [&] { return !reporting; }, 5s));
}

}  // namespace
}  // namespace telquist::handler
