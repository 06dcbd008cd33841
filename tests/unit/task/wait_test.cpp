#include "task/wait.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "core/channel.hpp"
#include "support/with_deadline.hpp"

namespace telquist::task {
namespace {

using namespace std::chrono_literals;

enum class StopIs { kOpen, kClosedBefore, kClosedWhileWaiting };

struct WaitCase {
  const char* name;
  std::chrono::steady_clock::duration timer;
  StopIs stop;
  Woken expected;
};

asio::awaitable<Woken> waitOnce(std::chrono::steady_clock::duration period, StopIs stopIs) {
  const auto executor = co_await asio::this_coro::executor;
  const core::SignalPtr stop = core::MakeChannel<core::Empty>(executor, 0);
  if (stopIs == StopIs::kClosedBefore) stop->Close();
  // Runs once the wait below is armed: the stop must cut short a wait already under way.
  if (stopIs == StopIs::kClosedWhileWaiting) asio::post(executor, [stop] { stop->Close(); });
  asio::steady_timer timer(executor, period);
  co_return co_await WaitTimerOrStop(timer, *stop);
}

// An hour-long timer never expires within the test's deadline, so a wait that ends names the stop.
TEST(WaitTimerOrStopTest, EndsAtWhicheverComesFirst) {
  const WaitCase cases[] = {
      {"timer, stop open", 1ms, StopIs::kOpen, Woken::kTimer},
      {"stop closed before the wait", 1h, StopIs::kClosedBefore, Woken::kStop},
      {"stop closed during the wait", 1h, StopIs::kClosedWhileWaiting, Woken::kStop},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<std::optional<Woken>> result;
    asio::co_spawn(io, testing::WithDeadline(waitOnce(c.timer, c.stop), 10s),
                   [&result](std::exception_ptr, std::optional<Woken> woken) { result = woken; });
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << "the wait did not end";
    EXPECT_EQ(**result, c.expected);
  }
}

}  // namespace
}  // namespace telquist::task
