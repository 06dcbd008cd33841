#pragma once

#include <functional>
#include <map>
#include <string>

namespace telquist::core {

// A PBX event, action or response: text keys (as the PBX writes them) to text values.
// The AMI library produces the same map type, so events pass between them without conversion.
using EventMap = std::map<std::string, std::string, std::less<>>;

}  // namespace telquist::core
