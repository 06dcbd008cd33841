#include "ami/action_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace telquist::ami {

std::expected<std::string, Error> NewActionID() {
  std::array<unsigned char, 16> bytes{};
  // The kernel's generator, as secure as any library's: the first call of a library generator
  // would map in megabytes of its code for 16 bytes. Up to 256 bytes come whole or not at all.
  ssize_t got = -1;
  do {
    got = getrandom(bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(bytes.size())) {
    return std::unexpected(Error("secure random source failed"));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace telquist::ami
