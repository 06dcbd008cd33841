#pragma once
// Decoding of configuration values into records; included by tree.hpp.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/config/scalar.hpp"
#include "core/config/tree.hpp"

// Conversions between configuration values and the types that read them. The lenient rules are
// the configuration's own: numbers and booleans stand in for text and the other way round.
namespace telquist::core::config {

// The conversions of decoding; the error is the problem without the field's name.
std::expected<std::string, std::string> ToText(const ConfigValue& value);
std::expected<std::int64_t, std::string> ToInt(const ConfigValue& value);
std::expected<bool, std::string> ToBool(const ConfigValue& value);
std::expected<double, std::string> ToDouble(const ConfigValue& value);
std::expected<std::chrono::nanoseconds, std::string> ToDuration(const ConfigValue& value);
// A list as it stands; a text split at every comma (an empty text is an empty list); any other
// value as a list of one.
ConfigValue::List ToList(const ConfigValue& value);

// The entry whose key equals `key`, else the first whose key equals it without regard to case.
const ConfigValue* FindField(const ConfigValue::Map& map, std::string_view key);

// "N error(s) decoding:\n\n* a\n* b" with the problems sorted.
Error DecodeError(std::vector<std::string> problems);

template <class T>
concept DecodableRecord = requires {
  T::ConfigFields();
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Walks a value and a record together, collecting one problem line per field that fails.
class Decoder {
 public:
  std::vector<std::string> problems;
  // The file the values came from; a problem names it and the value's line.
  std::string file;

  template <class T>
  void Value(const ConfigValue& in, T& out, const std::string& name) {
    if (in.IsNull()) return;  // like an absent entry: the field keeps its value
    if constexpr (std::is_same_v<T, ConfigValue>) {
      out = in;
    } else if constexpr (std::is_same_v<T, std::string>) {
      assign(in, ToText(in), out, name);
    } else if constexpr (std::is_same_v<T, bool>) {
      assign(in, ToBool(in), out, name);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      assign(in, ToDuration(in), out, name);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (auto number = ToDouble(in)) {
        out = static_cast<T>(*number);
      } else {
        problem(in, name, number.error());
      }
    } else if constexpr (std::is_integral_v<T>) {
      auto integer = ToInt(in);
      if (!integer) {
        problem(in, name, integer.error());
      } else if (!std::in_range<T>(*integer)) {
        problem(in, name, std::to_string(*integer) + " is out of range");
      } else {
        out = static_cast<T>(*integer);
      }
    } else if constexpr (std::is_same_v<T, ConfigValue::Map>) {
      if (const auto* map = std::get_if<ConfigValue::Map>(&in.value)) {
        out = *map;
      } else {
        problem(in, name, std::string("expected a mapping, got ") + std::string(KindName(in)));
      }
    } else if constexpr (IsVector<T>::value) {
      // A new list with a new item for every value: nothing of the old list stays.
      const ConfigValue::List items = ToList(in);
      T list(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        Value(items[i], list[i], name + "[" + std::to_string(i) + "]");
      }
      out = std::move(list);
    } else if constexpr (DecodableRecord<T>) {
      if (const auto* map = std::get_if<ConfigValue::Map>(&in.value)) {
        Fields(*map, out, name);
      } else {
        problem(in, name, std::string("expected a mapping, got ") + std::string(KindName(in)));
      }
    } else {
      static_assert(sizeof(T) == 0, "a configuration field of a type that cannot be decoded");
    }
  }

  template <DecodableRecord R>
  void Fields(const ConfigValue::Map& in, R& out, const std::string& prefix) {
    std::apply(
        [&](const auto&... fields) {
          (field(in, out, fields.key, out.*(fields.member), prefix), ...);
        },
        R::ConfigFields());
  }

 private:
  template <class R, class M>
  void field(const ConfigValue::Map& in, R&, std::string_view key, M& member,
             const std::string& prefix) {
    const ConfigValue* value = FindField(in, key);
    if (value == nullptr) return;
    Value(*value, member, prefix.empty() ? std::string(key) : prefix + "." + std::string(key));
  }

  template <class V, class T>
  void assign(const ConfigValue& in, std::expected<V, std::string> converted, T& out,
              const std::string& name) {
    if (converted) {
      out = std::move(*converted);
    } else {
      problem(in, name, converted.error());
    }
  }

  void problem(const ConfigValue& in, const std::string& name, const std::string& text) {
    std::string where;
    if (in.line > 0) {
      where = file.empty() ? "line " + std::to_string(in.line) + ": "
                           : file + ":" + std::to_string(in.line) + ": ";
    }
    problems.push_back(where + "'" + name + "' " + text);
  }
};

template <class Record>
std::optional<Error> ConfigTree::Decode(Record& record) const {
  Decoder decoder;
  decoder.file = filePath_;
  decoder.Fields(Merged(), record, {});
  if (decoder.problems.empty()) return std::nullopt;
  return DecodeError(std::move(decoder.problems));
}

template <class Out>
std::optional<Error> ConfigTree::DecodeKey(std::string_view key, Out& out) const {
  const ConfigValue* value = ValueAt(key);
  if (value == nullptr) return std::nullopt;
  Decoder decoder;
  decoder.file = filePath_;
  decoder.Value(*value, out, std::string(key));
  if (decoder.problems.empty()) return std::nullopt;
  return DecodeError(std::move(decoder.problems));
}

}  // namespace telquist::core::config
