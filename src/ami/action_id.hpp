#pragma once

#include <expected>
#include <string>

#include "ami/error.hpp"

namespace telquist::ami {

// A random version-4 UUID (RFC 4122 4.4) from the system's secure random source, in its text form:
// lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits joined by hyphens.
std::expected<std::string, Error> NewActionID();

}  // namespace telquist::ami
