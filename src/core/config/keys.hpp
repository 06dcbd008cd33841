#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/config/tree.hpp"

// The keys that records declare, and the keys of a file that none declares: a misspelt key is
// otherwise ignored without a word and its field keeps its default.
namespace telquist::core::config {

// The keys a value may hold. A record's are the keys of its fields, each with the keys of its own
// value; a list's are its items'. `open`: a value of free keys (a mapping or a raw value), where
// every key is right. Neither: a scalar, which holds no keys.
struct KeySchema {
  std::map<std::string, KeySchema, std::less<>> keys;
  bool record = false;
  bool open = false;
};

template <class T>
KeySchema KeysOf();

namespace detail {
template <class Record, class Member>
void addField(KeySchema& schema, const ConfigField<Record, Member>& field) {
  schema.keys.emplace(std::string(field.key), KeysOf<Member>());
}
}  // namespace detail

// The schema of a field's type, from the records' ConfigFields().
template <class T>
KeySchema KeysOf() {
  if constexpr (IsVector<T>::value) {
    return KeysOf<typename T::value_type>();
  } else {
    KeySchema schema;
    if constexpr (std::is_same_v<T, ConfigValue> || std::is_same_v<T, ConfigValue::Map>) {
      schema.open = true;
    } else if constexpr (DecodableRecord<T>) {
      schema.record = true;
      std::apply([&](const auto&... fields) { (detail::addField(schema, fields), ...); },
                 T::ConfigFields());
    }
    return schema;
  }
}

// A schema of one key, `key`, holding `inside`: a component's section.
KeySchema Section(std::string_view key, KeySchema inside);

// A key of the file that no record declares.
struct UnknownKey {
  std::string path;   // "asterisk.pasword", "devices[1].phone_number"
  int line = 0;       // 0 when not known
  std::string meant;  // the path of the declared key that is close to it, or empty
};

// Every key of `values` that `schema` does not declare, in the file's order of keys (mappings
// sorted by key), without looking inside them.
std::vector<UnknownKey> FindUnknownKeys(const ConfigValue::Map& values, const KeySchema& schema);

// The declared key of `schema` that `key` is most likely a misspelling of: a letter missing, added,
// changed or two swapped, "_" for "-", letter case; none when no key is that close.
std::optional<std::string> ClosestKey(std::string_view key, const KeySchema& schema);

}  // namespace telquist::core::config
