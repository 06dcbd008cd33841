#pragma once

#include <string>
#include <string_view>

namespace telquist::text {

// `text` between double quotes, as a reader expects a quoted literal: backslash escapes for quotes,
// backslashes and control characters (\n, \t, ... or \xNN), \xNN for each byte that is not part of
// well-formed UTF-8, \uNNNN for characters that are valid but invisible or line-breaking; printable
// characters stay as they are.
std::string Quote(std::string_view text);

}  // namespace telquist::text
