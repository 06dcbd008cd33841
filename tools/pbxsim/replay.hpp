#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace telquist::pbxsim {

// The events of a recorded AMI session (every byte a PBX sent, CR LF kept), each as its own bytes
// with the closing empty line. Left out: greetings, responses, events that answer an action (they
// carry an ActionID), and the events a login or a stop brings (FullyBooted, SuccessfulAuth,
// Shutdown): the simulator writes its own for its own sessions.
std::vector<std::string> SplitRecordedEvents(std::string_view recording);

// The same, read from a file; a failure is the text to show the user.
std::expected<std::vector<std::string>, std::string> LoadRecordedEvents(const std::string& path);

}  // namespace telquist::pbxsim
