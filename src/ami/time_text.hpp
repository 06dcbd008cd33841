#pragma once

#include <chrono>
#include <string>

namespace telquist::ami {

// `time` in UTC as RFC 3339 text with up to nine fractional digits, trailing zeros dropped
// (no fraction at all on a whole second): "2026-12-15T02:45:30.1296Z".
std::string Rfc3339Nano(std::chrono::system_clock::time_point time);

}  // namespace telquist::ami
