#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/component/asterisk/asterisk.hpp"
#include "core/logger.hpp"
#include "domain/device.hpp"
#include "repository/pbx.hpp"

namespace telquist::handler {

inline constexpr std::string_view kUnknownEndpoint = "endpoint can't retrieved from pbx";

// Asks the PBX about every device of the phone book once, in its order, and removes each one
// the PBX says it does not know, logging it. A PBX that does not answer keeps the device.
asio::awaitable<void> CheckPhoneBook(asterisk::PBX& pbx, repository::PBXRepository& repo,
                                     const core::Logger& logger);

// The phone book and the status table as the start-up prints them: two-space indented JSON.
std::string DevicesJSON(const std::vector<domain::Device>& devices);
std::string StatusJSON(const repository::StatusTable& statuses);

}  // namespace telquist::handler
