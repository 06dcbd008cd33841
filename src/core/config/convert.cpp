/*
 * Turns one configuration value into the type a field wants, testing the kinds it may hold in turn
 * and parsing its text where it has one. A failed conversion returns only a phrase; Decoder puts
 * the place and the field's name before it, and DecodeError joins the collected lines into one
 * Error. Null has no branch in the scalar conversions and would end in their "expected ..." error,
 * but Decoder::Value returns before it calls them with one. An empty text reads as 0, false or
 * 0.0, yet fails as a duration.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/config/tree.hpp"
#include "text/ascii_case.hpp"
#include "text/quote.hpp"

namespace telquist::core::config {
namespace {}  // namespace

std::expected<std::string, std::string> ToText(const ConfigValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
  // A number keeps the text it was written as: its reading can differ (0101 is 65 to YAML 1.1).
  if (!value.written.empty()) return value.written;
  // TypePlainScalar stores the source text with each number, so these two branches serve numbers
  // that carry none.
  if (const auto* integer = std::get_if<std::int64_t>(&value.value)) {
    return std::to_string(*integer);
  }
  if (const auto* number = std::get_if<double>(&value.value)) return FormatDouble(*number);
  // TypePlainScalar gives a boolean no written text, so the word it was read from cannot be
  // restored here: without one, yes and true both become "1".
  if (const auto* boolean = std::get_if<bool>(&value.value)) return *boolean ? "1" : "0";
  return std::unexpected(fmt::format("expected text, got {}", KindName(value)));
}

std::expected<std::int64_t, std::string> ToInt(const ConfigValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value.value)) return *integer;
  if (const auto* number = std::get_if<double>(&value.value)) {
    // The fraction is cut toward zero before the range test: 3.9 gives 3 and -3.9 gives -3.
    const double cut = std::trunc(*number);
    // 2^63 is the first double past the range; NaN fails both comparisons.
    if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) {
      // Casting a double outside the range is undefined behaviour, so the cast must stay behind
      // the test.
      return static_cast<std::int64_t>(cut);
    }
    return std::unexpected(fmt::format("{} is out of the integer range", FormatDouble(*number)));
  }
  if (const auto* boolean = std::get_if<bool>(&value.value)) return *boolean ? 1 : 0;
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    // ParseInt refuses an empty text, so this case has to be settled before it.
    if (text->empty()) return 0;
    if (const auto parsed = ParseInt(*text)) return *parsed;
    return std::unexpected(fmt::format("cannot parse {} as an integer", text::Quote(*text)));
  }
  return std::unexpected(fmt::format("expected an integer, got {}", KindName(value)));
}

std::expected<bool, std::string> ToBool(const ConfigValue& value) {
  if (const auto* boolean = std::get_if<bool>(&value.value)) return *boolean;
  if (const auto* integer = std::get_if<std::int64_t>(&value.value)) return *integer != 0;
  // Any nonzero number is true, 0.5 included, and so is NaN, which compares unequal to 0.
  if (const auto* number = std::get_if<double>(&value.value)) return *number != 0;
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    if (text->empty()) return false;
    // ParseBool knows fewer words than TypePlainScalar: the text "yes" fails here, while a plain
    // yes was typed as a boolean earlier.
    if (const auto parsed = ParseBool(*text)) return *parsed;
    return std::unexpected(fmt::format("cannot parse {} as a boolean", text::Quote(*text)));
  }
  return std::unexpected(fmt::format("expected a boolean, got {}", KindName(value)));
}

std::expected<double, std::string> ToDouble(const ConfigValue& value) {
  if (const auto* number = std::get_if<double>(&value.value)) return *number;
  if (const auto* integer = std::get_if<std::int64_t>(&value.value)) {
    // Integers beyond 2^53 may be rounded to the nearest double.
    return static_cast<double>(*integer);
  }
  if (const auto* boolean = std::get_if<bool>(&value.value)) return *boolean ? 1.0 : 0.0;
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    if (text->empty()) return 0.0;
    if (const auto parsed = ParseFloat(*text)) return *parsed;
    return std::unexpected(fmt::format("cannot parse {} as a number", text::Quote(*text)));
  }
  return std::unexpected(fmt::format("expected a number, got {}", KindName(value)));
}

std::expected<std::chrono::nanoseconds, std::string> ToDuration(const ConfigValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    if (const auto parsed = DurationFromText(*text)) return *parsed;
    return std::unexpected(fmt::format("cannot parse {} as a duration", text::Quote(*text)));
  }
  // A bare number counts nanoseconds. A double goes through ToInt for its cut and range check, so
  // 1.9 becomes 1 ns. Booleans are left out, though ToInt alone would take them.
  if (std::holds_alternative<std::int64_t>(value.value) ||
      std::holds_alternative<double>(value.value)) {
    const auto count = ToInt(value);
    if (count) return std::chrono::nanoseconds(*count);
    return std::unexpected(count.error());
  }
  return std::unexpected(fmt::format("expected a duration, got {}", KindName(value)));
}

ConfigValue::List ToList(const ConfigValue& value) {
  if (const auto* list = std::get_if<ConfigValue::List>(&value.value)) return *list;
  ConfigValue::List items;
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    if (text->empty()) return items;
    std::string_view rest = *text;
    // Empty pieces and spaces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
    for (;;) {
      const auto comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the whole rest, so the last piece is stored
      // before the loop ends.
      items.push_back({std::string(rest.substr(0, comma))});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return items;
  }
  items.push_back(value);
  return items;
}

const ConfigValue* FindField(const ConfigValue::Map& map, std::string_view key) {
  // The exact match comes first so that a map holding both "Host" and "host" still gives each its
  // own entry.
  if (const auto exact = map.find(key); exact != map.end()) return &exact->second;
  for (const auto& [name, value] : map) {
    if (text::EqualsIgnoringAsciiCase(name, key)) return &value;
  }
  return nullptr;
}

Error DecodeError(std::vector<std::string> problems) {
  // The lines are compared as text, not by line number: one that starts "a.yml:10:" sorts before
  // "a.yml:9:".
  std::sort(problems.begin(), problems.end());
  std::string text = fmt::format("{} error(s) decoding:\n", problems.size());
  for (const auto& problem : problems) {
    text += "\n* ";
    text += problem;
  }
  return Error(std::move(text));
}

}  // namespace telquist::core::config
