#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace telquist::core::config {

// One configuration value after YAML 1.1 typing of plain scalars.
struct ConfigValue {
  using List = std::vector<ConfigValue>;
  using Map = std::map<std::string, ConfigValue, std::less<>>;

  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map>;

  ConfigValue() = default;
  // Any of the kinds, as in ConfigValue{true} or ConfigValue{std::string("x")}.
  template <class T>
  requires(std::constructible_from<Variant, T> &&
           !std::same_as<std::remove_cvref_t<T>, ConfigValue>) ConfigValue(T&& kind)
      : value(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)
  ConfigValue(Variant kind, std::string writtenText)
      : value(std::move(kind)), written(std::move(writtenText)) {}

  Variant value;
  // A plain scalar that YAML read as a number, as it was written ("0101", "+4930"): a text field
  // takes this, since a phone number with a leading zero is not the number 65. Empty otherwise.
  std::string written;
  // The file's line of the value, or of its key where it is a mapping's entry; 0 when it did not
  // come from a file.
  int line = 0;

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(value); }
};

}  // namespace telquist::core::config
