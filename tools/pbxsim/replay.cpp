#include "replay.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace telquist::pbxsim {

namespace {

constexpr std::string_view kEnd = "\r\n\r\n";
constexpr std::array<std::string_view, 3> kSessionEvents = {
    "Event: FullyBooted\r\n", "Event: SuccessfulAuth\r\n", "Event: Shutdown\r\n"};

bool Kept(std::string_view block) {
  if (!block.starts_with("Event: ")) return false;  // a response, or nothing at all
  if (block.find("\r\nActionID: ") != std::string_view::npos) return false;
  for (const std::string_view event : kSessionEvents) {
    if (block.starts_with(event)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitRecordedEvents(std::string_view recording) {
  std::vector<std::string> events;
  while (!recording.empty()) {
    const std::size_t end = recording.find(kEnd);
    if (end == std::string_view::npos) break;  // a recording cut short: its last event is lost
    std::string_view block = recording.substr(0, end + kEnd.size());
    recording.remove_prefix(block.size());
    // A greeting is one line with no empty line after it: it sits in front of the next block.
    while (!block.empty() && !block.starts_with("\r\n")) {
      const std::size_t lineEnd = block.find("\r\n");
      const std::string_view line = block.substr(0, lineEnd);
      if (line.find(':') != std::string_view::npos) break;
      block.remove_prefix(lineEnd + 2);
    }
    if (Kept(block)) events.emplace_back(block);
  }
  return events;
}

std::expected<std::vector<std::string>, std::string> LoadRecordedEvents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream content;
  content << file.rdbuf();
  return SplitRecordedEvents(content.view());
}

}  // namespace telquist::pbxsim
