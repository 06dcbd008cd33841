/*
 * Turns a message into the text AMI expects; WriteAction runs AppendAction on an empty string.
 */
#include "ami/action_writer.hpp"

#include <string_view>

namespace telquist::ami {

namespace {

constexpr std::string_view kAction = "Action";

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void AppendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::optional<Error> AppendAction(const Message& action, std::string& out) {
  // Every header is checked before the first append, as a refusal midway would leave half an
  // action in out.
  for (const auto& [key, value] : action) {
    if (HasLineBreak(key)) return Error("ami action header name contains CR or LF");
    if (HasLineBreak(value)) return Error("ami action header " + key + " contains CR or LF");
  }
  const auto verb = action.find(kAction);
  if (verb != action.end()) AppendLine(out, verb->first, verb->second);
  for (const auto& [key, value] : action) {
    if (key != kAction) AppendLine(out, key, value);
  }
  // Ends the action: Action Ping with ActionID 7 gives "Action: Ping", "ActionID: 7" and an empty
  // line, each ended by CR LF.
  out.append("\r\n");
  return std::nullopt;
}

std::expected<std::string, Error> WriteAction(const Message& action) {
  std::string out;
  if (auto error = AppendAction(action, out)) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace telquist::ami
