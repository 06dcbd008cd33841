#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "core/config/field.hpp"
#include "core/config/value.hpp"

namespace telquist::core::config {

// The loaded configuration: values from the file (mapping keys lower-cased, except inside list
// items) and defaults behind them, addressed by dot-separated keys.
class ConfigTree {
 public:
  ConfigTree() = default;
  explicit ConfigTree(ConfigValue::Map values, std::string filePath = {});

  // Parses YAML text (exposed for tests and for reading the file).
  static std::expected<ConfigTree, Error> FromYaml(std::string_view text,
                                                   std::string filePath = {});

  // The value at `key`, from the file, else from the defaults; none when neither gives a
  // non-null value.
  const ConfigValue* ValueAt(std::string_view key) const;
  // The mapping at `key` as a tree of its own (no defaults); none for anything else.
  std::optional<ConfigTree> Sub(std::string_view key) const;
  void SetDefault(std::string_view key, ConfigValue value);
  bool IsSet(std::string_view key) const;
  std::int64_t ReadInt(std::string_view key) const;
  std::chrono::nanoseconds ReadDuration(std::string_view key) const;

  // Decodes the whole tree (defaults filling the leaves the file lacks) into `record`.
  template <class Record>
  std::optional<Error> Decode(Record& record) const;
  // Decodes the value at `key` into `out` (a record or a list of records).
  template <class Out>
  std::optional<Error> DecodeKey(std::string_view key, Out& out) const;

  // The tree as one mapping: every leaf key of the values and of the defaults with its value at
  // key, so defaults fill the leaves that the file lacks.
  ConfigValue::Map Merged() const;

  const std::string& FilePath() const noexcept { return filePath_; }
  const ConfigValue::Map& Values() const noexcept { return values_; }
  const ConfigValue::Map& Defaults() const noexcept { return defaults_; }

 private:
  ConfigValue::Map values_;
  ConfigValue::Map defaults_;
  std::string filePath_;
};

}  // namespace telquist::core::config

// The decoding templates live beside the tree.
#include "core/config/decode.hpp"  // IWYU pragma: export
