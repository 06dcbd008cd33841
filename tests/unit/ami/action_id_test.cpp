/*
 * Checks the form and uniqueness of generated action IDs, and how points in time are written as
 * RFC 3339 text in UTC.
 */
#include "ami/action_id.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ami/time_text.hpp"

namespace telquist::ami {
namespace {

TEST(ActionIdTest, IsARandomVersionFourUuid) {
  // The fixed 4 is the UUID version and [89ab] holds the variant bits; upper-case digits would not
  // match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = NewActionID();
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

struct TimeCase {
  std::int64_t nanos;
  const char* text;
};

TEST(TimeTextTest, Rfc3339WithUpToNineFractionalDigits) {
  // Trailing zeros of the fraction are dropped: .129645000 becomes .129645, and a zero fraction
  // loses its dot too.
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797302730129645123, "2026-12-15T02:45:30.129645123Z"},
      {1797302730129645000, "2026-12-15T02:45:30.129645Z"},
      {1797302730100000000, "2026-12-15T02:45:30.1Z"},
      {1797302730000000001, "2026-12-15T02:45:30.000000001Z"},
      {951782400000000000, "2000-02-29T00:00:00Z"},
      {4102444799999999999, "2099-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    // The cast is needed where system_clock ticks more coarsely than nanoseconds, as that
    // conversion is not implicit.
    const std::chrono::system_clock::time_point time(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(Rfc3339Nano(time), c.text);
  }
}

}  // namespace
}  // namespace telquist::ami
