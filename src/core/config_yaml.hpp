#pragma once

#include <expected>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

namespace telquist::core {

// The deepest nesting of mappings and lists a configuration may have.
inline constexpr int kMaxConfigDepth = 100;
// How many values aliases may copy in one file, so that a few lines of nested aliases cannot
// swell into billions of values.
inline constexpr std::size_t kMaxConfigAliasValues = 100'000;

// Parses the first YAML document of `text` into its top-level mapping: plain scalars typed by the
// YAML 1.1 rules, quoted ones kept as text, and mapping keys lower-cased except inside list items.
// An empty document is an empty mapping. The error reads "While parsing config: ..." with the
// line of the problem.
std::expected<ConfigValue::Map, Error> ParseConfigYaml(std::string_view text);

// Lower-cases the keys of `map` and of the mappings nested in it, but not below a list.
// Fails with the key when two keys of one mapping become the same.
std::expected<void, std::string> FoldConfigKeys(ConfigValue::Map& map);

}  // namespace telquist::core
