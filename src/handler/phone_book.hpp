#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "component/asterisk/asterisk.hpp"
#include "core/config/tree.hpp"
#include "core/logger.hpp"
#include "domain/device.hpp"
#include "json/writer.hpp"
#include "repository/pbx.hpp"

namespace telquist::handler {

inline constexpr std::string_view kUnknownEndpoint = "endpoint can't retrieved from pbx";
inline constexpr std::string_view kEmptyPhoneBook = "the phone book lists no device";
inline constexpr std::string_view kNoPhoneNumber = "a device has no phone number";
inline constexpr std::string_view kNotDigits = "a phone number is not all digits";
inline constexpr std::string_view kListedTwice = "a phone number is listed twice";

// Warns of what in the phone book (`devices` of `config`) cannot be meant: no device, a device
// without a number, a number that is not all digits, a number listed again. Each warning names
// the device and its line. The devices stay as they are.
void WarnPhoneBook(const core::config::ConfigTree& config, const core::Logger& logger);

// Asks the PBX about every device of the phone book once, in its order, and removes each one
// the PBX says it does not know, logging it. A PBX that does not answer keeps the device.
asio::awaitable<void> CheckPhoneBook(asterisk::PBX& pbx, repository::PBXRepository& repo,
                                     const core::Logger& logger);

// The log lines that carry the phone book and the status table in the JSON log format.
inline constexpr std::string_view kPhoneBookLine = "phone book";
inline constexpr std::string_view kStatusesLine = "device statuses";

// The phone book and the status table as the start-up prints them: two-space indented JSON on
// the console, compact in a JSON log line.
std::string DevicesJSON(const std::vector<domain::Device>& devices,
                        json::Layout layout = json::Layout::kIndented);
std::string StatusJSON(const repository::StatusTable& statuses,
                       json::Layout layout = json::Layout::kIndented);

}  // namespace telquist::handler
