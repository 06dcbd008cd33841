#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace telquist::text {
namespace {

TEST(Quote, EscapesLikeAQuotedLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xf0\x9f\x93\x9e", "\"\xf0\x9f\x93\x9e\""},                  // four-byte character stays
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                           // not UTF-8: byte escapes
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate half
      {"\xe2\x82", R"("\xe2\x82")"},                                 // cut short at the end
      {"\xc2\x85|\xe2\x80\xa8", R"("\u0085|\u2028")"},               // invisible line breaks
      {"\xc2\xa0\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", R"("\u00a0\u00ad\u200b\ufeff")"},  // invisible
  };
  for (const auto& [text, quoted] : cases)
    EXPECT_EQ(Quote(text), quoted) << text;
}

}  // namespace
}  // namespace telquist::text
