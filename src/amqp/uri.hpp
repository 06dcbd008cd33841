#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "amqp/error.hpp"

namespace telquist::amqp {

// The parts of an AMQP URI that the client uses: amqp[s]://user:password@host:port/vhost.
struct Uri {
  std::string scheme;  // "amqp" or "amqps"
  std::string host;    // without brackets for an IPv6 literal
  int port = 0;
  std::string username;
  std::string password;
  std::string vhost;

  bool Tls() const noexcept { return scheme == "amqps"; }

  friend bool operator==(const Uri&, const Uri&) = default;
};

// Parses `text`; missing parts take the defaults (localhost, 5672 or 5671, guest with an empty
// password, vhost "/"). No error text contains the password or the URI itself.
std::expected<Uri, Error> ParseUri(std::string_view text);

}  // namespace telquist::amqp
