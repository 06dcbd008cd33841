/*
 * Checks how a service puts its components in order from a map of dependencies, and how a list of
 * errors reads as text. A case fills componentsDeps directly, calls computeBootstrapSequence, and
 * compares either the layers of the returned order or the error. The call uses that map as its
 * working state and takes placed components out of it, so what remains there is checked along with
 * the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "core/service_record.hpp"

namespace telquist::core {
namespace {

struct SequenceCase {
  // Also becomes the end of the test's name, so it must be unique in the list and made of letters,
  // digits or underscores.
  std::string name;
  std::map<std::string, std::set<std::string>, std::less<>> deps{};
  // Success: the layers in order; members of one layer may come in any order.
  std::vector<std::set<std::string>> layers{};
  // Failure: the text of the error, and what is left unplaced.
  std::string error{};
  // Dependencies already placed are gone from the sets too: in UnknownDependency d is placed, so a
  // goes from {x, d} to {x}.
  std::map<std::string, std::set<std::string>, std::less<>> left{};
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {
 protected:
  asio::io_context io;
  service svc{"telquist", "v1", io};
};

TEST_P(SequenceTest, OrdersByLayersOrReportsWhatCannotBePlaced) {
  const SequenceCase& c = GetParam();
  svc.componentsDeps = c.deps;

  auto sequence = svc.computeBootstrapSequence();

  // An empty error text marks a success case, so a failing case must give its text.
  if (!c.error.empty()) {
    ASSERT_FALSE(sequence.has_value());
    EXPECT_EQ(sequence.error().Status(), 1);
    EXPECT_EQ(sequence.error().Text(), c.error);
    EXPECT_EQ(svc.componentsDeps, c.left);
    return;
  }
  ASSERT_TRUE(sequence.has_value()) << sequence.error().Text();
  std::size_t at = 0;
  // Diamond, for example: {a} is compared at 0, {b, c} at 1 and {d} at 3, and at ends as 4.
  for (const auto& layer : c.layers) {
    // Stops the test before the iterators below could pass the end of a sequence that is too
    // short.
    ASSERT_LE(at + layer.size(), sequence->size());
    const std::set<std::string> got(
        sequence->begin() + static_cast<std::ptrdiff_t>(at),
        sequence->begin() + static_cast<std::ptrdiff_t>(at + layer.size()));
    EXPECT_EQ(got, layer);
    at += layer.size();
  }
  // Catches names placed beyond the last expected layer.
  EXPECT_EQ(at, sequence->size());
  EXPECT_TRUE(svc.componentsDeps.empty());

  // The first call emptied the map, so a second finds nothing to place and succeeds with an empty
  // sequence.
  auto again = svc.computeBootstrapSequence();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceTest,
    ::testing::Values(
        SequenceCase{.name = "Empty"},
        SequenceCase{.name = "Chain", .deps = {{"a", {"b"}}, {"b", {}}}, .layers = {{"b"}, {"a"}}},
        SequenceCase{.name = "TwoRootsThenDependent",
                     .deps = {{"rabbitmq-broker", {}},
                              {"asterisk", {}},
                              {"handler", {"asterisk", "rabbitmq-broker"}}},
                     .layers = {{"asterisk", "rabbitmq-broker"}, {"handler"}}},
        SequenceCase{.name = "Diamond",
                     .deps = {{"d", {"b", "c"}}, {"c", {"a"}}, {"b", {"a"}}, {"a", {}}},
                     .layers = {{"a"}, {"b", "c"}, {"d"}}},
        SequenceCase{.name = "Cycle",
                     .deps = {{"a", {"b"}}, {"b", {"a"}}},
                     .error = "1 error occurred:\n\t* circular dependency found: [a b]\n\n",
                     .left = {{"a", {"b"}}, {"b", {"a"}}}},
        SequenceCase{.name = "SelfDependency",
                     .deps = {{"a", {"a"}}, {"b", {}}},
                     .error = "1 error occurred:\n\t* circular dependency found: [a]\n\n",
                     .left = {{"a", {"a"}}}},
        // An unknown dependency is no cycle, yet everything that waits on it is listed.
        SequenceCase{.name = "UnknownDependency",
                     .deps = {{"a", {"x", "d"}}, {"c", {"a"}}, {"d", {}}},
                     .error = "1 error occurred:\n\t* circular dependency found: [a c]\n\n",
                     .left = {{"a", {"x"}}, {"c", {"a"}}}}),
    [](const auto& info) { return info.param.name; });

TEST(ErrorListTest, TextLayout) {
  ErrorList one;
  one.Append(Error("bad"));
  EXPECT_EQ(one.Text(), "1 error occurred:\n\t* bad\n\n");

  ErrorList two;
  two.Append(Error("first"));
  ErrorList more;
  more.Append(Error("second"));
  two.Append(more);  // a list appends its members
  EXPECT_EQ(two.Text(), "2 errors occurred:\n\t* first\n\t* second\n\n");
  // Wrapping an error with an exit status leaves its text unchanged.
  EXPECT_EQ(ExitStatusError(1, two).Text(), two.Text());
  EXPECT_EQ(ExitStatusError(3, Error("x")).Status(), 3);
}

}  // namespace
}  // namespace telquist::core
