/*
 * Compares a configuration's keys with the schema built from the records and lists those not
 * declared, each with a suggestion where a declared key is close. FindUnknownKeys walks values and
 * schema side by side, building paths in the same form as Decoder; ClosestKey looks only among the
 * keys of the level where the unknown one stands.
 */
#include "core/config/keys.hpp"

#include <algorithm>
#include <utility>

#include "text/ascii_case.hpp"

namespace telquist::core::config {
namespace {

// The key as compared for a likely misspelling: lower case, "_" as "-".
std::string comparable(std::string_view key) {
  std::string out = text::AsciiLower(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Edits (insert, delete, change, swap of two neighbours) from `a` to `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits from the first i letters of `a` to the first j of `b`. Row and
  // column 0 stand for an empty text, and the answer is the last corner.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours swapped count as one edit: "prot" to "port" costs 1, where two changes
      // would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Must match keys by the same rule as FindField, or a key that decodes well in another letter case
// would be reported as unknown. The pointer refers into `schema`.
const KeySchema* declared(const KeySchema& schema, std::string_view key) {
  if (const auto exact = schema.keys.find(key); exact != schema.keys.end()) return &exact->second;
  for (const auto& [name, inside] : schema.keys) {
    if (text::EqualsIgnoringAsciiCase(name, key)) return &inside;
  }
  return nullptr;
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

void walk(const ConfigValue& value, const KeySchema& schema, const std::string& path,
          std::vector<UnknownKey>& out) {
  // A mapping found where a scalar is declared is passed over here; its wrong kind is the
  // decoder's to report.
  if (schema.open || !schema.record) return;
  // KeysOf gives a list the schema of its items, so each item is walked with the same one. A lone
  // mapping in place of a list is walked too, without an index in its path.
  if (const auto* list = std::get_if<ConfigValue::List>(&value.value)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      walk((*list)[i], schema, path + "[" + std::to_string(i) + "]", out);
    }
    return;
  }
  const auto* map = std::get_if<ConfigValue::Map>(&value.value);
  if (map == nullptr) return;
  for (const auto& [key, entry] : *map) {
    if (const KeySchema* inside = declared(schema, key)) {
      walk(entry, *inside, join(path, key), out);
      continue;
    }
    const auto meant = ClosestKey(key, schema);
    out.push_back(UnknownKey{join(path, key), entry.line, meant ? join(path, *meant) : ""});
  }
}

}  // namespace

KeySchema Section(std::string_view key, KeySchema inside) {
  KeySchema schema;
  schema.record = true;
  schema.keys.emplace(std::string(key), std::move(inside));
  return schema;
}

std::vector<UnknownKey> FindUnknownKeys(const ConfigValue::Map& values, const KeySchema& schema) {
  std::vector<UnknownKey> unknown;
  walk(ConfigValue{values}, schema, {}, unknown);
  // Sorting by line undoes the key order of the walk. Keys whose line is not known (0) come first,
  // and equal lines keep the walk's order.
  std::stable_sort(unknown.begin(), unknown.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return unknown;
}

std::optional<std::string> ClosestKey(std::string_view key, const KeySchema& schema) {
  const std::string wanted = comparable(key);
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const auto& [name, inside] : schema.keys) {
    const std::string candidate = comparable(name);
    const std::size_t distance = editDistance(wanted, candidate);
    // Two edits at most, and no more than half the letters: "uri" is "url" misspelt, "key" is not
    // "name".
    const std::size_t longer = std::max(wanted.size(), candidate.size());
    // Doubling the distance avoids rounding a half: one edit needs a key of at least two letters,
    // two edits at least four.
    if (distance > 2 || distance * 2 > longer) continue;
    // On a tie the earlier key in the map's order stays. The name is returned as declared, not in
    // its comparable form.
    if (!best || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace telquist::core::config
