/*
 * Computes the answer to a login challenge by hashing challenge and secret, joined with nothing
 * between them, through OpenSSL's one-shot EVP_Digest.
 */
#include "ami/challenge.hpp"

#include <openssl/evp.h>

#include <array>

namespace telquist::ami {

std::string ChallengeKey(std::string_view challenge, std::string_view secret) {
  std::string input;
  input.reserve(challenge.size() + secret.size());
  input.append(challenge).append(secret);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    return {};  // no MD5 in this OpenSSL: the PBX refuses the empty key
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string key;
  key.reserve(2 * size);
  // Two digits a byte, high half first, zeros kept: 0x0a gives "0a", so 16 bytes make 32 digits.
  for (unsigned int i = 0; i < size; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0xf];
  }
  return key;
}

}  // namespace telquist::ami
