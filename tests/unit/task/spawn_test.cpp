#include "task/spawn.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/channel.hpp"

namespace telquist::task {
namespace {

asio::awaitable<void> endsWell() {
  co_return;
}

asio::awaitable<void> throwsStd() {
  throw std::runtime_error("socket gone");
  co_return;
}

asio::awaitable<void> throwsInt() {
  throw 7;
  co_return;
}

struct SpawnCase {
  const char* name;
  asio::awaitable<void> (*task)();
  std::optional<std::string> text;  // what the owner hears; nothing when it hears nothing
};

// Every way a task can end: the owner hears of an exception, with its text, and of nothing else.
TEST(SpawnTest, OwnerHearsEveryEscapingExceptionAndNothingElse) {
  const std::vector<SpawnCase> cases = {
      {"no exception", endsWell, std::nullopt},
      {"std::exception", throwsStd, "socket gone"},
      {"anything else thrown", throwsInt, "unknown exception"},
  };
  for (const SpawnCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::string> heard;
    Spawn(io.get_executor(), c.task(),
          [&heard](const std::string& what) { heard.push_back(what); });
    io.run();
    if (c.text) {
      EXPECT_EQ(heard, std::vector<std::string>{*c.text});
    } else {
      EXPECT_TRUE(heard.empty());
    }
  }
}

asio::awaitable<void> waitThenThrow(core::SignalPtr go) {
  (void)co_await go->Receive();
  throw std::runtime_error("late");
}

// What the failure callback holds lives as long as the task: the service keeps its component
// alive that way while the component's tasks run.
TEST(SpawnTest, CallbackAndWhatItHoldsLiveUntilTheTaskEnds) {
  asio::io_context io;
  const core::SignalPtr go = core::MakeChannel<core::Empty>(io.get_executor(), 0);
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = held;
  std::string heard;
  Spawn(io.get_executor(), waitThenThrow(go),
        [held = std::move(held), &heard](const std::string& what) { heard = what; });
  io.poll();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(heard.empty());

  go->Close();
  io.run();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(heard, "late");
}

TEST(DescribeExceptionTest, TextOfAnyThrownValue) {
  EXPECT_EQ(DescribeException(std::make_exception_ptr(std::logic_error("bad state"))), "bad state");
  EXPECT_EQ(DescribeException(std::make_exception_ptr(std::string("not an exception"))),
            "unknown exception");
}

}  // namespace
}  // namespace telquist::task
