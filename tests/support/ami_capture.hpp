#pragma once

// Reads the events of a recorded AMI session (the bytes a PBX sent, CR LF kept) for use as test
// input. Only what tests need: "Key: Value" lines, a message ended by an empty line; the greeting
// line and anything without ": " is skipped.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_map.hpp"

namespace telquist::testing {

inline std::vector<core::EventMap> ReadCapture(const std::string& name) {
  std::ifstream file(std::string(TELQUIST_FIXTURES_DIR) + "/ami-captures/" + name,
                     std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();

  std::vector<core::EventMap> messages;
  core::EventMap current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      if (!current.empty()) messages.push_back(std::move(current));
      current.clear();
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    current.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return messages;
}

// The events of `messages` whose "Event" is `kind`, in order.
inline std::vector<core::EventMap> EventsOf(const std::vector<core::EventMap>& messages,
                                            std::string_view kind) {
  std::vector<core::EventMap> out;
  for (const core::EventMap& message : messages) {
    const auto it = message.find("Event");
    if (it != message.end() && it->second == kind) out.push_back(message);
  }
  return out;
}

}  // namespace telquist::testing
