#pragma once
// How the link with the PBX is protected and watched: the keys `tls`, `auth` and
// `ping-interval` of the section "asterisk".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ami/client.hpp"
#include "base/error.hpp"
#include "core/config/field.hpp"

namespace telquist::asterisk {

inline constexpr std::string_view kDefaultAuth = "plain";
// A Ping every 10 s finds a half-open link within 16 s (the interval and two action time-outs:
// the ping may wait for an action under way, then for its own answer), well inside the minutes a
// firewall or NAT keeps an idle connection, and costs the PBX one small answer per interval.
inline constexpr std::int64_t kDefaultPingInterval = 10;
inline constexpr std::int64_t kMaxPingInterval = 86'400;
inline constexpr std::string_view kErrAuth =
    "invalid asterisk.auth in config file: want plain or md5";
inline constexpr std::string_view kErrPingInterval =
    "invalid asterisk.ping-interval in config file: want a whole number of seconds from 0 to "
    "86400";
inline constexpr std::string_view kErrTlsFiles =
    "invalid asterisk.tls in config file: cert-file and key-file go together";

// The mapping `asterisk.tls`.
struct TlsConfig {
  bool Enabled = false;
  // PEM file of the authorities to trust; empty: the system's trust store.
  std::string CaFile;
  // A client certificate and its key, for a PBX that asks for one.
  std::string CertFile;
  std::string KeyFile;
  // The name the PBX's certificate must carry; empty: the host.
  std::string ServerName;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"enabled", &TlsConfig::Enabled},
                      core::config::ConfigField{"ca-file", &TlsConfig::CaFile},
                      core::config::ConfigField{"cert-file", &TlsConfig::CertFile},
                      core::config::ConfigField{"key-file", &TlsConfig::KeyFile},
                      core::config::ConfigField{"server-name", &TlsConfig::ServerName}};
  }
};

// Checks the three keys and sets the client's TLS, login and ping from them.
std::optional<core::Error> ConfigureLink(const TlsConfig& tls, std::string_view auth,
                                         std::int64_t pingInterval, ami::ClientOptions& client);

}  // namespace telquist::asterisk
