#pragma once

#include <string>
#include <vector>

namespace telquist::core {

// A text or boolean command-line flag that may also be set from environment variables.
// A usage text may mark its value placeholder in backquotes: "set log `FORMAT`".
struct CommandLineFlag {
  enum class Kind { kText, kBool };

  Kind kind = Kind::kText;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> envVars;
  std::string usage;
  std::string textDefault;
  bool boolDefault = false;
  bool hidden = false;
};

}  // namespace telquist::core
