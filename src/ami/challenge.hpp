#pragma once

#include <string>
#include <string_view>

namespace telquist::ami {

// How the client proves its secret at login.
enum class Auth {
  kPlain,  // Login with the secret itself
  kMd5,    // Challenge, then Login with the key below: the secret never crosses the wire
};

// The key of a challenge login: the MD5 digest of the PBX's challenge followed by the secret, as
// 32 lowercase hex digits.
std::string ChallengeKey(std::string_view challenge, std::string_view secret);

}  // namespace telquist::ami
