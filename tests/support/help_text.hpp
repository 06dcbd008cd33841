#pragma once

// What `telquist --help` prints (and what follows "Incorrect Usage..." on a wrong flag): the one
// copy that the suites checking it share.

#include <string>

namespace telquist::testing {

inline const std::string kHelpText =
    "USAGE:\n"
    "   telquist [options]\n"
    "OPTIONS:\n"
    "   --config-dir DIRECTORY  set path to configuration DIRECTORY [$KELVOR_TELQUIST_CONFIG_DIR]\n"
    "   --log-format FORMAT     set log FORMAT: console, or json for one JSON object per line "
    "(default: \"console\") "
    "[$KELVOR_TELQUIST_LOG_FORMAT]\n"
    "   --debug                 enable debug mode (default: false) [$KELVOR_TELQUIST_DEBUG]\n"
    "   --help, -h              show help (default: false)\n"
    "   --version, -v           print the version (default: false)\n"
    "   \n";

}  // namespace telquist::testing
