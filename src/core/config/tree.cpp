/*
 * Keeps two nested mappings, the file's values and the defaults, and answers lookups by dotted key
 * from the first and then the second. A key is lower-cased and split into segments; walk follows
 * them down, and store builds mappings along them. Parsed files and mapping defaults have their
 * keys folded on the way in, which lookups depend on. Merged flattens both mappings into leaf
 * keys, looks each one up again and builds a new mapping from the results.
 */
#include "core/config/tree.hpp"

#include <set>
#include <utility>

#include "core/config/yaml.hpp"
#include "text/ascii_case.hpp"

namespace telquist::core::config {
namespace {

// An empty key gives one empty segment, never an empty path, so store can take path.back().
std::vector<std::string> splitKey(std::string_view key) {
  const std::string lower = text::AsciiLower(key);
  std::vector<std::string> path;
  std::string_view rest = lower;
  for (;;) {
    const auto dot = rest.find('.');
    path.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return path;
}

const ConfigValue* walk(const ConfigValue::Map& root, const std::vector<std::string>& path) {
  const ConfigValue::Map* map = &root;
  const ConfigValue* value = nullptr;
  for (const auto& segment : path) {
    if (map == nullptr) return nullptr;
    const auto found = map->find(segment);
    if (found == map->end()) return nullptr;
    value = &found->second;
    // Null when the value is no mapping, so a further segment finds nothing: a.b is absent where a
    // is 5.
    map = std::get_if<ConfigValue::Map>(&value->value);
  }
  // A null counts as absent, which lets ValueAt go on to the default.
  return value != nullptr && !value->IsNull() ? value : nullptr;
}

// Stores `value` at `path`, making (or replacing by) mappings on the way.
void store(ConfigValue::Map& root, const std::vector<std::string>& path, ConfigValue value) {
  ConfigValue::Map* map = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    ConfigValue& slot = (*map)[path[i]];
    if (!std::holds_alternative<ConfigValue::Map>(slot.value)) slot.value = ConfigValue::Map{};
    map = &std::get<ConfigValue::Map>(slot.value);
  }
  (*map)[path.back()] = std::move(value);
}

void collectLeaves(const ConfigValue::Map& map, const std::string& prefix,
                   std::set<std::string>& leaves) {
  // Lists count as leaves and are taken whole; an empty mapping adds no leaf.
  for (const auto& [key, value] : map) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (const auto* nested = std::get_if<ConfigValue::Map>(&value.value)) {
      collectLeaves(*nested, path, leaves);
    } else {
      leaves.insert(std::move(path));
    }
  }
}

// The mappings that `store` made anew take the lines of the file's mappings at the same keys, so
// that a problem with a whole mapping still names its line.
void copyLines(ConfigValue::Map& merged, const ConfigValue::Map& values) {
  for (auto& [key, value] : merged) {
    auto* map = std::get_if<ConfigValue::Map>(&value.value);
    const auto found = values.find(key);
    if (map == nullptr || found == values.end()) continue;
    if (const auto* from = std::get_if<ConfigValue::Map>(&found->second.value)) {
      value.line = found->second.line;
      copyLines(*map, *from);
    }
  }
}

}  // namespace

// The keys of values must be lower-cased already, since lookups fold only the key they are given.
ConfigTree::ConfigTree(ConfigValue::Map values, std::string filePath)
    : values_(std::move(values)), filePath_(std::move(filePath)) {}

std::expected<ConfigTree, Error> ConfigTree::FromYaml(std::string_view text, std::string filePath) {
  ConfigValue::Map values;
  if (auto error = ParseConfigYaml(text, values, filePath))
    return std::unexpected(std::move(*error));
  return ConfigTree(std::move(values), std::move(filePath));
}

// A mapping from the file hides a default mapping at the same key: with a.x in the file and a.y as
// default, a gives only x, though a.y is still found. The pointer leads into this tree and lasts
// no longer than it.
const ConfigValue* ConfigTree::ValueAt(std::string_view key) const {
  const auto path = splitKey(key);
  if (const auto* value = walk(values_, path)) return value;
  return walk(defaults_, path);
}

std::optional<ConfigTree> ConfigTree::Sub(std::string_view key) const {
  const auto* value = ValueAt(key);
  if (value == nullptr) return std::nullopt;
  const auto* map = std::get_if<ConfigValue::Map>(&value->value);
  if (map == nullptr) return std::nullopt;
  return ConfigTree(*map, filePath_);
}

void ConfigTree::SetDefault(std::string_view key, ConfigValue value) {
  if (auto* map = std::get_if<ConfigValue::Map>(&value.value)) {
    // Two keys of a default that differ only in case are the code's own mistake; the fold keeps
    // the mapping as given then.
    (void)FoldConfigKeys(*map);
  }
  // Defaults for a.b and a.c end up in one mapping a; a second default for the same key replaces
  // the first.
  store(defaults_, splitKey(key), std::move(value));
}

bool ConfigTree::IsSet(std::string_view key) const {
  return ValueAt(key) != nullptr;
}

// Unset and unconvertible both give 0; IsSet tells whether there is a value at all.
std::int64_t ConfigTree::ReadInt(std::string_view key) const {
  const auto* value = ValueAt(key);
  if (value == nullptr) return 0;
  return ToInt(*value).value_or(0);
}

std::chrono::nanoseconds ConfigTree::ReadDuration(std::string_view key) const {
  const auto* value = ValueAt(key);
  if (value == nullptr) return std::chrono::nanoseconds(0);
  return ToDuration(*value).value_or(std::chrono::nanoseconds(0));
}

ConfigValue::Map ConfigTree::Merged() const {
  std::set<std::string> leaves;
  collectLeaves(values_, {}, leaves);
  collectLeaves(defaults_, {}, leaves);
  ConfigValue::Map merged;
  for (const auto& leaf : leaves) {
    if (const auto* value = ValueAt(leaf)) store(merged, splitKey(leaf), *value);
  }
  copyLines(merged, values_);
  return merged;
}

}  // namespace telquist::core::config
