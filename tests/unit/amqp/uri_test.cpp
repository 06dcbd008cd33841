#include "amqp/uri.hpp"

#include <gtest/gtest.h>

namespace telquist::amqp {
namespace {

struct UriCase {
  const char* text;
  Uri expected;
};

TEST(ParseUri, TakesPartsAndDefaults) {
  const UriCase cases[] = {
      {"amqp://broker", {"amqp", "broker", 5672, "guest", "", "/"}},
      {"amqps://broker", {"amqps", "broker", 5671, "guest", "", "/"}},
      {"amqp://", {"amqp", "localhost", 5672, "guest", "", "/"}},
      {"amqp://broker/", {"amqp", "broker", 5672, "guest", "", "/"}},
      {"amqp://alice:s3cret@broker:5673/sales",
       {"amqp", "broker", 5673, "alice", "s3cret", "sales"}},
      {"amqp://alice@broker", {"amqp", "broker", 5672, "alice", "", "/"}},
      {"amqp://:pw@broker", {"amqp", "broker", 5672, "", "pw", "/"}},
      {"AMQPS://broker:1/", {"amqps", "broker", 1, "guest", "", "/"}},
      {"amqp://broker:/", {"amqp", "broker", 5672, "guest", "", "/"}},
      // Percent-decoding of user, password and vhost; %2f is how a URI names the vhost "/".
      {"amqp://us%40er:p%3Aw%2Fd@broker/%2f", {"amqp", "broker", 5672, "us@er", "p:w/d", "/"}},
      {"amqp://broker/a%20b", {"amqp", "broker", 5672, "guest", "", "a b"}},
      {"amqp://broker/a/b", {"amqp", "broker", 5672, "guest", "", "a/b"}},
      {"amqp://broker//", {"amqp", "broker", 5672, "guest", "", "/"}},
      // Percent-encoded, "/" and "@" are the password's own.
      {"amqp://u:p%40s%2Fs@broker/v", {"amqp", "broker", 5672, "u", "p@s/s", "v"}},
      {"amqp://[::1]:5673/v", {"amqp", "::1", 5673, "guest", "", "v"}},
      {"amqp://[fe80::1]", {"amqp", "fe80::1", 5672, "guest", "", "/"}},
      {"amqp://broker/vh?heartbeat=5#x", {"amqp", "broker", 5672, "guest", "", "vh"}},
      {"amqp://broker:2147483647", {"amqp", "broker", 2147483647, "guest", "", "/"}},
  };
  for (const auto& c : cases) {
    auto uri = ParseUri(c.text);
    ASSERT_TRUE(uri.has_value()) << c.text << ": " << uri.error().text;
    EXPECT_EQ(*uri, c.expected) << c.text;
  }
}

TEST(ParseUri, RefusesMalformedWithoutShowingThePassword) {
  const char* kUserInfo =
      "a '/' or '@' in the URI's user name or password must be percent-encoded: write '/' as %2F "
      "and '@' as %40";
  const std::pair<const char*, const char*> cases[] = {
      {"amqp://u:hunter2@broker /", "URI must not contain whitespace"},
      {"amqp://u:hunter2@broker\t/", "URI must not contain whitespace"},
      {"", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"http://u:hunter2@broker", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp:broker", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"broker:5672", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://broker:2147483648", "invalid port in URI"},
      {"amqp://broker:99999999999999999999", "invalid port in URI"},
      {"amqp://broker:-1", "invalid port in URI"},
      {"amqp://broker:56x", "invalid port in URI"},
      // An unescaped "/" or "@" in the user information is refused with how to write it, and
      // the piece is not echoed.
      {"amqp://u:hunter2/x@broker", kUserInfo},
      {"amqp://u:/hunter2@broker/", kUserInfo},
      {"amqp://u:hunter2/@broker/v", kUserInfo},
      {"amqp://u:hun@ter2@broker", kUserInfo},
      {"amqp://u@:hunter2@broker/v", kUserInfo},
      {"amqp://broker/v@h", kUserInfo},
      {"amqp://u:hunter%2@broker", "invalid percent-encoding in the URI's user information"},
      {"amqp://broker/%zz", "invalid percent-encoding in the URI's path"},
      {"amqp://broker/%4", "invalid percent-encoding in the URI's path"},
      {"amqp://[::1", "invalid IPv6 host in URI"},
      {"amqp://[::1]x", "invalid IPv6 host in URI"},
  };
  for (const auto& [text, message] : cases) {
    auto uri = ParseUri(text);
    ASSERT_FALSE(uri.has_value()) << text;
    EXPECT_EQ(uri.error().text, message) << text;
    EXPECT_EQ(uri.error().text.find("hunter"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace telquist::amqp
