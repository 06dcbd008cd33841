#include "amqp/error.hpp"

#include <gtest/gtest.h>

namespace telquist::amqp {
namespace {

TEST(AmqpError, WritesCodeAndQuotedReason) {
  const Error error = AmqpError(404, "NOT_FOUND - no exchange 'x' in vhost '/'");
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.text, R"(Exception (404) Reason: "NOT_FOUND - no exchange 'x' in vhost '/'")");
}

TEST(QuoteText, EscapesLikeAQuotedLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                           // not UTF-8: byte escapes
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"\xc2\x85|\xe2\x80\xa8", R"("\u0085|\u2028")"},               // invisible line breaks
  };
  for (const auto& [text, quoted] : cases)
    EXPECT_EQ(QuoteText(text), quoted);
}

}  // namespace
}  // namespace telquist::amqp
