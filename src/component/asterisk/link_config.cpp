/*
 * Turns the decoded link settings into client options, checking login method, ping interval and
 * certificate pair in that order and returning the first error. Options assigned before a failing
 * check stay changed.
 */
#include "component/asterisk/link_config.hpp"

#include <chrono>

namespace telquist::asterisk {

std::optional<core::Error> ConfigureLink(const TlsConfig& tls, std::string_view auth,
                                         std::int64_t pingInterval, ami::ClientOptions& client) {
  if (auth == "plain") {
    client.auth = ami::Auth::kPlain;
  } else if (auth == "md5") {
    client.auth = ami::Auth::kMd5;
  } else {
    return core::Error(std::string(kErrAuth));
  }
  // Zero passes the check and reaches the client as 0 s.
  if (pingInterval < 0 || pingInterval > kMaxPingInterval) {
    return core::Error(std::string(kErrPingInterval));
  }
  client.pingInterval = std::chrono::seconds(pingInterval);
  // Fails when exactly one is set, even with TLS disabled.
  if (tls.CertFile.empty() != tls.KeyFile.empty()) return core::Error(std::string(kErrTlsFiles));
  // Drops earlier TLS options, so disabled means none.
  client.tls.reset();
  if (tls.Enabled) {
    client.tls = tls::ClientOptions{.caFile = tls.CaFile,
                                    .certFile = tls.CertFile,
                                    .keyFile = tls.KeyFile,
                                    .serverName = tls.ServerName};
  }
  return std::nullopt;
}

}  // namespace telquist::asterisk
