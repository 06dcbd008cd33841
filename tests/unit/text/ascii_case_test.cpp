#include "text/ascii_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telquist::text {
namespace {

// Only A-Z fold: the bytes of UTF-8 letters (Ä is C3 84) and the neighbours of the range stay.
TEST(AsciiCase, FoldsAsciiLettersOnly) {
  EXPECT_EQ(AsciiLower("Broker.URI-@[`{Z"), "broker.uri-@[`{z");
  EXPECT_EQ(AsciiLower("\xc3\x84\xc3\xa4"), "\xc3\x84\xc3\xa4");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Phone-Number", "pHONE-nUMBER"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc3\x84", "\xc3\xa4"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("@", "`"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("key", "keys"));
}

}  // namespace
}  // namespace telquist::text
