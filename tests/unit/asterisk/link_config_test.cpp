/*
 * Checks how ConfigureLink turns TLS settings, an auth name and a ping interval into
 * ami::ClientOptions. The function fills the client passed as its last argument and returns an
 * empty optional on success, or an error whose text is one of the kErr constants. The tests cover
 * the defaults, a full TLS setup and the refused values.
 */
#include "component/asterisk/link_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace telquist::asterisk {
namespace {

using namespace std::chrono_literals;

TEST(LinkConfigTest, DefaultsArePlainTcpPlainLoginAndAPingEvery10Seconds) {
  ami::ClientOptions client;
  ASSERT_FALSE(ConfigureLink({}, kDefaultAuth, kDefaultPingInterval, client));
  EXPECT_FALSE(client.tls.has_value());
  EXPECT_EQ(client.auth, ami::Auth::kPlain);
  EXPECT_EQ(client.pingInterval, 10s);
}

TEST(LinkConfigTest, TlsAndChallengeAsConfigured) {
  TlsConfig tls{.Enabled = true,
                .CaFile = "/etc/telquist/pbx-ca.pem",
                .CertFile = "/etc/telquist/client.pem",
                .KeyFile = "/etc/telquist/client.key",
                .ServerName = "pbx.example"};
  ami::ClientOptions client;
  ASSERT_FALSE(ConfigureLink(tls, "md5", 0, client));
  ASSERT_TRUE(client.tls.has_value());
  EXPECT_EQ(client.tls->caFile, "/etc/telquist/pbx-ca.pem");
  EXPECT_EQ(client.tls->certFile, "/etc/telquist/client.pem");
  EXPECT_EQ(client.tls->keyFile, "/etc/telquist/client.key");
  EXPECT_EQ(client.tls->serverName, "pbx.example");
  EXPECT_EQ(client.auth, ami::Auth::kMd5);
  EXPECT_EQ(client.pingInterval, 0s) << "0 turns the ping off";

  tls.Enabled = false;
  // The client still holds the TLS options of the first call, so this also shows that
  // ConfigureLink clears them when Enabled is false.
  ASSERT_FALSE(ConfigureLink(tls, "plain", 10, client));
  EXPECT_FALSE(client.tls.has_value()) << "the files alone turn nothing on";
}

// Builds the rows in which a certificate is given without its key, or a key without its
// certificate.
TlsConfig OneFile(bool enabled, std::string certFile, std::string keyFile) {
  TlsConfig tls;
  tls.Enabled = enabled;
  tls.CertFile = std::move(certFile);
  tls.KeyFile = std::move(keyFile);
  return tls;
}

TEST(LinkConfigTest, MistakesAreNamed) {
  struct Case {
    TlsConfig tls;
    std::string auth;
    std::int64_t ping;
    std::string_view error;
  };
  // Names are matched by case, so "MD5" is refused although "md5" passes above. A lone certificate
  // or key is refused even with TLS off.
  const Case cases[] = {
      {{}, "MD5", 10, kErrAuth},
      {{}, "", 10, kErrAuth},
      {{}, "plain", -1, kErrPingInterval},
      {{}, "plain", 86'401, kErrPingInterval},
      {OneFile(true, "client.pem", ""), "plain", 10, kErrTlsFiles},
      {OneFile(false, "", "client.key"), "plain", 10, kErrTlsFiles},
  };
  for (const Case& c : cases) {
    ami::ClientOptions client;
    const auto error = ConfigureLink(c.tls, c.auth, c.ping, client);
    ASSERT_TRUE(error.has_value()) << c.auth << " " << c.ping;
    EXPECT_EQ(error->Text(), c.error);
  }
}

}  // namespace
}  // namespace telquist::asterisk
