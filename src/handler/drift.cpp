/*
 * Collects possible device names from an event's values, whatever their keys, adding to the
 * caller's set without clearing it.
 */
#include "handler/drift.hpp"

#include <string_view>

namespace telquist::handler {

namespace {

// "TECH/resource-suffix" or "TECH/resource" -> "resource"; anything else unchanged.
std::string_view Endpoint(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return value;
  const std::string_view rest = value.substr(slash + 1);
  // Cuts at the last dash, so "PJSIP/front-desk-0000000a" gives "front-desk"; without a dash, npos
  // keeps the whole rest.
  return rest.substr(0, rest.rfind('-'));
}

}  // namespace

void NoteMentions(const core::EventMap& event, Names& names) {
  for (const auto& [key, value] : event) {
    if (value.empty()) continue;
    const std::string_view name = Endpoint(value);
    if (!name.empty() && !names.contains(name)) names.emplace(name);
  }
}

}  // namespace telquist::handler
