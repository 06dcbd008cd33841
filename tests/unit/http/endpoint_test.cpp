/*
 * Checks which host:port texts become an endpoint, and that each refused one yields the same
 * message. Accepted endpoints are written back as text and compared with the table.
 */
#include "http/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telquist::http {
namespace {

TEST(ParseEndpoint, TakesAnAddressAndPortOrSaysWhatIsWanted) {
  struct Case {
    std::string text;
    std::string endpoint;  // as Asio writes it; empty: refused
  };
  // The edges are here: port 0 and 65535 pass, 65536 does not; IPv6 must have brackets and IPv4
  // must not.
  const std::vector<Case> cases = {
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"localhost:8080", "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:65535", "[::]:65535"},
      {"::1:8080", ""},
      {"[127.0.0.1]:80", ""},
      {"example.org:80", ""},
      {":80", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:80x", ""},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseEndpoint(c.text);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "want host:port, the host an IP address or localhost") << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    const std::string host = parsed->address().to_string();
    // to_string() gives IPv6 without brackets, so they are added: ::1 and 8080 become [::1]:8080.
    EXPECT_EQ((parsed->address().is_v6() ? "[" + host + "]" : host) + ":" +
                  std::to_string(parsed->port()),
              c.endpoint);
  }
}

}  // namespace
}  // namespace telquist::http
