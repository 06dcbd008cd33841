#include "core/select.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace telquist::core {
namespace {

struct CapacityCase {
  std::size_t numbers;
  std::size_t words;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CapacityCase& c, std::ostream* os) {
  *os << c.numbers << "/" << c.words;
}

class SelectTest : public ::testing::TestWithParam<CapacityCase> {};

asio::awaitable<void> produceNumbers(ChannelPtr<int> out, int count) {
  for (int i = 0; i < count; ++i)
    co_await out->Send(i);
  out->Close();
}

asio::awaitable<void> produceWords(ChannelPtr<std::string> out, int count) {
  for (int i = 0; i < count; ++i)
    co_await out->Send(std::to_string(i));
  out->Close();
}

// Two busy producers race into one Select loop: every item arrives, once, in order.
TEST_P(SelectTest, LosesNoItemUnderLoad) {
  constexpr int kItems = 20000;
  asio::io_context io;
  auto numbers = MakeChannel<int>(io.get_executor(), GetParam().numbers);
  auto words = MakeChannel<std::string>(io.get_executor(), GetParam().words);
  std::vector<int> gotNumbers;
  std::vector<int> gotWords;
  bool both = false;  // at least once, one Select gave two items

  auto consume = [&]() -> asio::awaitable<void> {
    bool numbersOpen = true;
    bool wordsOpen = true;
    while (numbersOpen && wordsOpen) {
      auto [number, word] = co_await Select(*numbers, *words);
      both = both || (number.item && word.item);
      if (number.item) gotNumbers.push_back(*number.item);
      if (word.item) gotWords.push_back(std::stoi(*word.item));
      numbersOpen = !number.closed;
      wordsOpen = !word.closed;
    }
    while (auto number = co_await numbers->Receive())
      gotNumbers.push_back(*number);
    while (auto word = co_await words->Receive())
      gotWords.push_back(std::stoi(*word));
  };
  asio::co_spawn(io, produceNumbers(numbers, kItems), asio::detached);
  asio::co_spawn(io, produceWords(words, kItems), asio::detached);
  bool done = false;
  asio::co_spawn(io, consume(), [&done](const std::exception_ptr& e) {
    EXPECT_FALSE(e);
    done = true;
  });
  io.run();

  ASSERT_TRUE(done);
  ASSERT_EQ(gotNumbers.size(), static_cast<std::size_t>(kItems));
  ASSERT_EQ(gotWords.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(gotNumbers[static_cast<std::size_t>(i)], i);
    ASSERT_EQ(gotWords[static_cast<std::size_t>(i)], i);
  }
  if (GetParam().numbers > 0 && GetParam().words > 0) {
    EXPECT_TRUE(both);
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, SelectTest,
                         ::testing::Values(CapacityCase{0, 0}, CapacityCase{1, 10},
                                           CapacityCase{100, 0}, CapacityCase{10, 10}),
                         [](const auto& info) {
                           return "Numbers" + std::to_string(info.param.numbers) + "Words" +
                                  std::to_string(info.param.words);
                         });

TEST(SelectTest, ReportsAClosedChannel) {
  asio::io_context io;
  auto open = MakeChannel<int>(io.get_executor(), 1);
  auto closed = MakeChannel<int>(io.get_executor(), 1);
  closed->Close();
  bool checked = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [a, b] = co_await Select(*open, *closed);
        EXPECT_FALSE(a.item);
        EXPECT_FALSE(a.closed);
        EXPECT_FALSE(b.item);
        EXPECT_TRUE(b.closed);
        checked = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(checked);
}

// Under load a channel always has an item ready; a stop signalled by closing another channel must
// still be seen by the Select that takes the item, and every buffered item comes out in order.
TEST(SelectTest, ReportsAClosedChannelBesideReadyItems) {
  asio::io_context io;
  auto busy = MakeChannel<int>(io.get_executor(), 3);
  auto stop = MakeChannel<int>(io.get_executor(), 1);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(busy->TrySend(i));
  stop->Close();
  std::vector<int> got;
  int stopsSeen = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto [item, stopped] = co_await Select(*busy, *stop);
          if (item.item) got.push_back(*item.item);
          stopsSeen += stopped.closed ? 1 : 0;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(stopsSeen, 3);
}

// The receive that lost is cancelled; the channel it waited on must keep its capacity (Asio 1.22
// without the build's fix turned it into a hand-off: try_send failed on an empty channel).
TEST(SelectTest, LosingChannelKeepsItsCapacity) {
  asio::io_context io;
  auto idle = MakeChannel<int>(io.get_executor(), 2);
  auto busy = MakeChannel<int>(io.get_executor(), 0);
  std::optional<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [a, b] = co_await Select(*idle, *busy);
        EXPECT_FALSE(a.item);
        got = b.item;
      },
      asio::detached);
  asio::co_spawn(io, busy->Send(7), asio::detached);
  io.run();

  EXPECT_EQ(got, 7);
  EXPECT_TRUE(idle->TrySend(1));
  EXPECT_TRUE(idle->TrySend(2));
  EXPECT_FALSE(idle->TrySend(3));  // full
}

}  // namespace
}  // namespace telquist::core
