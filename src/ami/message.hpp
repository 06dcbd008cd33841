#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace telquist::ami {

// One AMI message (event, response or action): header names, as written on the wire, to values.
using Message = std::map<std::string, std::string, std::less<>>;

// Orders header and event names without regard to ASCII case ("Hangup" == "HANGUP").
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

}  // namespace telquist::ami
