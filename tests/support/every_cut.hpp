#pragma once

// A stream parser must not depend on where TCP cut the stream: the bytes are fed in two pieces,
// cut at every byte, and each time the parser must make of them what it makes of the whole.

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string_view>

namespace telquist::testing {

// Calls `inTwo(first, rest)` for every cut of `bytes` into two pieces (either may be empty, so the
// whole fed at once is among them); fails at the first result that differs from `expected`, naming
// the cut. `cuts` limits them to the first ones, for inputs so long that every cut would be slow.
//   EXPECT_TRUE(EveryCutGives(bytes, expected, ParseInTwo)) << name;
template <class Result, class InTwo>
::testing::AssertionResult EveryCutGives(
    std::string_view bytes, const Result& expected, InTwo inTwo,
    std::size_t cuts = std::numeric_limits<std::size_t>::max()) {
  for (std::size_t cut = 0; cut <= bytes.size() && cut < cuts; ++cut) {
    const Result got = inTwo(bytes.substr(0, cut), bytes.substr(cut));
    if (!(got == expected)) {
      return ::testing::AssertionFailure() << "cut at " << cut << " of " << bytes.size()
                                           << " bytes: got " << ::testing::PrintToString(got)
                                           << ", expected " << ::testing::PrintToString(expected);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace telquist::testing
