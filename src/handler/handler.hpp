#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "core/component.hpp"
#include "core/config/tree.hpp"

namespace telquist::handler {

inline constexpr std::string_view kID = "handler";
inline constexpr std::int64_t kDefaultSendInterval = 30;
// The largest send interval taken: far beyond any sensible period, and small enough that a timer
// deadline of now plus the interval cannot overflow the clock.
inline constexpr std::int64_t kMaxSendInterval = 1'000'000'000;

inline constexpr std::string_view kErrMissingDevices = "missing devices section in config file";
inline constexpr std::string_view kErrMissingLocation = "missing location section in config file";
inline constexpr std::string_view kErrSendInterval =
    "invalid send-interval in config file: want a whole number of seconds from 1 to 1000000000";

// Receives one printed document at a time (the JSON text and its line feed).
using Output = std::function<void(std::string_view text)>;

// A new, unconfigured handler component; it prints the phone book on standard output, or in the
// JSON log format logs it as two lines of the log.
core::ComponentPtr ServiceHandler();
// The same, printing through `output` instead, whatever the log format.
core::ComponentPtr ServiceHandler(Output output);

// The send interval that `config` gives: `send-interval` read as a duration, each of its units
// taken as one second (a fraction is cut off; a text must hold only a number). An error for
// anything outside 1 to kMaxSendInterval seconds, and for a text with a time unit.
std::expected<std::chrono::seconds, core::Error> SendInterval(
    const core::config::ConfigTree& config);

}  // namespace telquist::handler
