#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link.hpp"
#include "switchboard.hpp"

namespace telquist::pbxsim {

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 5038;  // 0: any free port (the line printed when listening names it)
  std::string username = "telquist";
  std::string secret;  // required: from --secret or the environment, never built in
  std::optional<TlsFiles> tls;
  std::vector<Endpoint> endpoints;
  std::uint64_t calls = 0;
  double rate = 0.5;  // calls started per second; 0: one after the other, as fast as read
  std::chrono::milliseconds ringTime{1000};
  std::chrono::milliseconds talkTime{3000};
  std::string replay;
  std::string timestamps;  // file of "Uniqueid nanoseconds" per DialBegin written
  bool poisson = false;    // calls start at random gaps of mean 1/rate, as independent callers do
  bool features = false;   // the calls draw among plain calls and every feature
  bool flaps = false;      // while the calls run, phones' contacts now and then lost and back
  bool exitAfterCalls = false;
  bool commands = false;
  bool help = false;
};

// The environment variable that may hold the secret, so that it need not appear in a process
// listing.
inline constexpr const char* kSecretVariable = "PBXSIM_SECRET";

extern const char* const kUsage;

// Reads the command line (without the program name). `environmentSecret` is the value of
// kSecretVariable, if set; --secret wins over it. A failure is the text to show the user.
std::expected<Options, std::string> ParseOptions(std::span<const std::string> args,
                                                 std::optional<std::string> environmentSecret);

// "101=Alice,102=Bob,103": numbers with optional caller ID names ("Phone N" when none is given).
std::expected<std::vector<Endpoint>, std::string> ParseEndpoints(std::string_view list);

}  // namespace telquist::pbxsim
