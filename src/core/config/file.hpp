#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/config/tree.hpp"

namespace telquist::core::config {

// The name of the configuration file in its directory.
inline constexpr std::string_view kConfigFileName = "config.yml";

// Reads and parses the file at `path`. A file that cannot be opened fails with
// "open <path>: <the system's description>", one that cannot be read with "read <path>: ...".
std::expected<ConfigTree, Error> ReadConfigFile(const std::string& path);

// Finds and reads the configuration of the service `serviceName`: only <configDir>/config.yml
// when a directory is given; else ./config/config.yml, and on any failure of that one
// /etc/kelvor-<serviceName>/config.yml, whose error is then the one reported.
std::expected<ConfigTree, Error> FindConfig(std::string_view configDir,
                                            std::string_view serviceName);

}  // namespace telquist::core::config
