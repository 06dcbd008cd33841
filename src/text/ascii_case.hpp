#pragma once

#include <string>
#include <string_view>

namespace telquist::text {

// Case folding of ASCII letters only, byte by byte: the same result in every locale, and bytes of
// UTF-8 sequences left as they are.
constexpr char AsciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

}  // namespace telquist::text
