#include "domain/event_field.hpp"

#include <cstddef>

namespace telquist::domain {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualFold(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (const char want : name) {
    if (k == key.size()) return false;
    const char c = lower(want);
    if (lower(key[k]) == c) {
      ++k;
      continue;
    }
    // Only two characters outside ASCII fold onto an ASCII letter: U+017F LATIN SMALL LETTER LONG
    // S onto s, and U+212A KELVIN SIGN onto k.
    const std::string_view rest = key.substr(k);
    if (c == 's' && rest.starts_with("\xC5\xBF")) {
      k += 2;
    } else if (c == 'k' && rest.starts_with("\xE2\x84\xAA")) {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

std::string EventField(const core::EventMap& event, std::string_view name) {
  if (const auto it = event.find(name); it != event.end()) return it->second;
  for (const auto& [key, value] : event) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

}  // namespace telquist::domain
