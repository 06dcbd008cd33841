#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/value.hpp"

// The typing and parsing of scalar texts that the configuration and the command line share.
namespace telquist::core::config {

// An integer in decimal, or with the prefix 0x (16), 0o or a leading 0 (8), or 0b (2); an
// optional sign; underscores only between digits. None when it is no integer or out of range.
std::optional<std::int64_t> ParseInt(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBool(std::string_view text);

// A sequence of decimal numbers, each with a unit ("ns", "us", "µs", "ms", "s", "m", "h"), with
// an optional sign: "1m30s", "-1.5h", "300ms". A lone "0" needs no unit.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The value of a text as a duration: with any unit letter, a duration text; without, a count of
// nanoseconds.
std::optional<std::chrono::nanoseconds> DurationFromText(std::string_view text);

// The typed value of a plain (unquoted) YAML scalar: null, boolean, integer, floating-point number
// or text, by the YAML 1.1 rules.
ConfigValue TypePlainScalar(std::string_view text);

// The shortest decimal form of `value` that reads back the same, without exponent.
std::string FormatDouble(double value);

// A floating-point number in decimal or exponent form, or .inf, -.inf, .nan and their cases.
std::optional<double> ParseFloat(std::string_view text);

// "a list", "text", ...: how a value is named in a problem line.
std::string_view KindName(const ConfigValue& value);

}  // namespace telquist::core::config
