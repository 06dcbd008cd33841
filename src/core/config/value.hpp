#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace telquist::core::config {

// One configuration value after YAML 1.1 typing of plain scalars.
struct ConfigValue {
  using List = std::vector<ConfigValue>;
  using Map = std::map<std::string, ConfigValue, std::less<>>;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> value;

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(value); }
};

}  // namespace telquist::core::config
