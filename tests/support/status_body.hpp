#pragma once

// The body of a device-status message, as the repository writes it, for the tests that check
// what is published.

#include <initializer_list>
#include <string>
#include <string_view>

namespace telquist::testing {

// {"phone_number":..,"status":..,"calls":[..]} with `calls` (each a call's JSON) in order.
inline std::string StatusBody(std::string_view number, std::string_view status,
                              std::initializer_list<std::string_view> calls = {}) {
  std::string body = R"({"phone_number":")" + std::string(number) + R"(","status":")" +
                     std::string(status) + R"(","calls":[)";
  for (const std::string_view call : calls) {
    if (body.back() == '}') body += ',';
    body += call;
  }
  return body + "]}";
}

}  // namespace telquist::testing
