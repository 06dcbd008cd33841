#pragma once

#include <string>
#include <string_view>

namespace telquist::core::config {

// The secret the packaged configuration ships with, standing for one the operator must set. A
// service that tried to log in with it would only be refused by its peer, again and again.
inline constexpr std::string_view kPlaceholderSecret = "CHANGE-ME";

// The refusal for `key` still holding the placeholder, naming the file to edit.
inline std::string PlaceholderRefusal(std::string_view key, std::string_view what,
                                      std::string_view file) {
  return std::string(key) + " still holds the placeholder " + std::string(kPlaceholderSecret) +
         ": put " + std::string(what) + " in " + std::string(file);
}

}  // namespace telquist::core::config
