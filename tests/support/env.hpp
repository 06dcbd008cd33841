#pragma once

// What the test script tells a test through the environment (the broker's URL, its rabbitmqctl).

#include <cstdlib>
#include <string>

namespace telquist::testing {

// The variable `name`, empty when it is not set.
inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace telquist::testing
