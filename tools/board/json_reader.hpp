#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace telquist::board {

struct JsonMember;

// One JSON value as read from a message body. Numbers are kept as doubles: the board only checks
// that they are well-formed, it never shows them.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  // Members in the order written; a repeated key keeps every occurrence, Member finds the first.
  using Object = std::vector<JsonMember>;

  std::variant<std::monostate, bool, double, std::string, Array, Object> value;

  const bool* AsBool() const { return std::get_if<bool>(&value); }
  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const Array* AsArray() const { return std::get_if<Array>(&value); }
  const Object* AsObject() const { return std::get_if<Object>(&value); }
  // The first member named `key` of an object; none for a missing key or any other kind of value.
  const JsonValue* Member(std::string_view key) const;
};

// A member of an object. Its own type rather than a pair: a pair needs the value's type complete
// where the object's type is named, inside JsonValue itself.
struct JsonMember {
  std::string name;
  JsonValue value;
};

// Nesting deeper than this is refused rather than followed, so no input can exhaust the stack.
inline constexpr std::size_t kJsonMaxDepth = 64;

// Reads exactly one JSON value (RFC 8259) with optional surrounding whitespace. Anything else,
// including raw control bytes in strings, lone surrogates in escapes and invalid UTF-8, is an
// error whose text says where ("offset N: ...").
std::expected<JsonValue, std::string> ParseJson(std::string_view text);

}  // namespace telquist::board
