#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace telquist::pbxsim::testing {

// One AMI message with its headers in the order they were written.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Splits what a PBX wrote into its messages, keeping header order (which a parsed map loses).
// Lines without ": " (the greeting) are skipped.
inline std::vector<Fields> SplitBlocks(std::string_view bytes) {
  std::vector<Fields> blocks;
  Fields current;
  while (!bytes.empty()) {
    std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == bytes.size() ? end : end + 2);
    if (line.empty()) {
      if (!current.empty()) blocks.push_back(std::exchange(current, {}));
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    current.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

inline std::string Get(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

inline std::vector<std::string> Keys(const Fields& fields) {
  std::vector<std::string> keys;
  for (const auto& field : fields)
    keys.push_back(field.first);
  return keys;
}

// What the service reads of a call event: its kind, and whom it names (caller and callee, or device
// and state).
using Seen = std::tuple<std::string, std::string, std::string>;

// The call events of an answered call from 101 to 102, as the recorded PBX sent them.
inline const std::vector<Seen> kAnsweredCall101To102 = {
    {"DialBegin", "101", "102"},
    {"DeviceStateChange", "PJSIP/102", "RINGING"},
    {"DeviceStateChange", "PJSIP/101", "INUSE"},
    {"DeviceStateChange", "PJSIP/102", "INUSE"},
    {"BridgeEnter", "102", ""},
    {"BridgeEnter", "101", ""},
    {"Hangup", "101", ""},
    {"DeviceStateChange", "PJSIP/101", "NOT_INUSE"},
    {"Hangup", "102", ""},
    {"DeviceStateChange", "PJSIP/102", "NOT_INUSE"},
};

}  // namespace telquist::pbxsim::testing
