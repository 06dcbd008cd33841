#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/config/value.hpp"

namespace telquist::core::config {

// The deepest nesting of mappings and lists a configuration may have.
inline constexpr int kMaxConfigDepth = 100;
// How many values anchors and aliases may copy in one file, so that a few lines of nested
// aliases cannot swell into billions of values.
inline constexpr std::size_t kMaxConfigCopiedValues = 1'000'000;

// Parses the first YAML document of `text` into its top-level mapping: plain scalars typed by the
// YAML 1.1 rules, quoted ones kept as text, and mapping keys lower-cased except inside list items.
// An empty document is an empty mapping. The error reads "While parsing config: ..." with the
// line of the problem, after `source` (the file's path) when one is given. (No std::expected here:
// the fuzzing compiler cannot build it.)
std::optional<Error> ParseConfigYaml(std::string_view text, ConfigValue::Map& out,
                                     std::string_view source = {});

// Lower-cases the keys of `map` and of the mappings nested in it, but not below a list.
// Gives the key when two keys of one mapping become the same; the mapping is then unchanged.
std::optional<std::string> FoldConfigKeys(ConfigValue::Map& map);

}  // namespace telquist::core::config
