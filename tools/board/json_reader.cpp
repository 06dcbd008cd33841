/*
 * Turns a text into a JsonValue tree by recursive descent, in one forward pass with no
 * backtracking. ParseJson builds a Reader for the one call; Document reads a value, which recurses
 * through objects and arrays, and then insists that nothing but whitespace is left. The first
 * error ends the reading and travels up unchanged through the std::expected results, carrying the
 * offset at which it was noticed.
 */
#include "json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace telquist::board {

// A linear scan in written order, which is why the first of several equal keys wins. The pointer
// leads into this value, so it must not outlive it.
const JsonValue* JsonValue::Member(std::string_view key) const {
  const Object* object = AsObject();
  if (object == nullptr) return nullptr;
  for (const auto& [name, member] : *object) {
    if (name == key) return &member;
  }
  return nullptr;
}

namespace {

// The position pos_ is the state shared by the methods. Each reading method starts on the first
// character of its construct and, on success, leaves pos_ just past the last one. The text is
// viewed, not copied, so it has to live as long as the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<JsonValue, std::string> Document() {
    Space();
    auto value = Value(0);
    if (!value) return value;
    Space();
    // With "[1] x" the array ends at offset 3, Space moves to 4, and the error names offset 4.
    if (pos_ != text_.size()) return Fail("text after the value");
    return value;
  }

 private:
  std::unexpected<std::string> Fail(std::string_view what) const {
    return std::unexpected("offset " + std::to_string(pos_) + ": " + std::string(what));
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Reads without a bounds check: callers test AtEnd first.
  char Peek() const { return text_[pos_]; }

  void Space() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    // Near the end substr yields a shorter piece, which cannot equal the word, so a cut-off "tru"
    // simply does not match. On a mismatch pos_ stays put.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The first character alone decides the kind of value. The depth counts the enclosing containers
  // and is checked in ObjectValue and ArrayValue, so a plain value inside the deepest permitted
  // container still passes.
  std::expected<JsonValue, std::string> Value(std::size_t depth) {
    if (AtEnd()) return Fail("value expected");
    switch (Peek()) {
      case '{':
        return ObjectValue(depth);
      case '[':
        return ArrayValue(depth);
      case '"': {
        auto text = String();
        if (!text) return std::unexpected(text.error());
        return JsonValue{std::move(*text)};
      }
      case 't':
        if (Literal("true")) return JsonValue{true};
        break;
      case 'f':
        if (Literal("false")) return JsonValue{false};
        break;
      case 'n':
        if (Literal("null")) return JsonValue{};
        break;
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number();
    }
    return Fail("value expected");
  }

  std::expected<JsonValue, std::string> ObjectValue(std::size_t depth) {
    // The outermost container has depth 0, so 64 nested ones are accepted and the 65th is refused.
    if (depth >= kJsonMaxDepth) return Fail("nested too deeply");
    ++pos_;
    JsonValue::Object members;
    Space();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return JsonValue{std::move(members)};
    }
    for (;;) {
      Space();
      // After a comma the loop comes back here, so a trailing comma as in {"a":1,} fails: a name
      // is required, not a brace.
      if (AtEnd() || Peek() != '"') return Fail("member name expected");
      auto name = String();
      if (!name) return std::unexpected(name.error());
      Space();
      if (AtEnd() || Peek() != ':') return Fail("':' expected");
      ++pos_;
      Space();
      auto member = Value(depth + 1);
      if (!member) return member;
      members.emplace_back(std::move(*name), std::move(*member));
      Space();
      if (AtEnd()) return Fail("'}' expected");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != '}') return Fail("',' or '}' expected");
      ++pos_;
      return JsonValue{std::move(members)};
    }
  }

  std::expected<JsonValue, std::string> ArrayValue(std::size_t depth) {
    if (depth >= kJsonMaxDepth) return Fail("nested too deeply");
    ++pos_;
    JsonValue::Array items;
    Space();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return JsonValue{std::move(items)};
    }
    for (;;) {
      Space();
      // A trailing comma as in [1,] fails here, since Value finds ']' where a value has to start.
      auto item = Value(depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
      Space();
      if (AtEnd()) return Fail("']' expected");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ']') return Fail("',' or ']' expected");
      ++pos_;
      return JsonValue{std::move(items)};
    }
  }

  // RFC 8259 section 6: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::expected<JsonValue, std::string> Number() {
    const std::size_t start = pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9')
        ++pos_;
      return pos_ - from;
    };
    if (Peek() == '-') ++pos_;
    // A leading zero must stand alone. For "01" the number ends after the 0, and the caller then
    // fails on the 1 that is left over.
    if (!AtEnd() && Peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail("digit expected");
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (digits() == 0) return Fail("digit expected");
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (digits() == 0) return Fail("digit expected");
    }
    // Initialised so that the result is defined even when from_chars stores nothing.
    double number = 0;
    // Out of range (1e999) still is a well-formed number; its value does not matter here.
    std::from_chars(text_.data() + start, text_.data() + pos_, number);
    return JsonValue{number};
  }

  // Reads four hex digits of either case, most significant first: "00e9" gives 0xE9. With fewer
  // than four characters left pos_ does not move; after a bad digit it stands just past that
  // digit.
  std::optional<std::uint32_t> Hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which String ensures. For 0xE9 the
  // two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The length of the valid UTF-8 sequence at pos_ (shortest form, no surrogates), or 0.
  std::size_t Utf8Length() const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return 0;
    }
    // Has to come before the loop, which reads the following bytes without a bounds check.
    if (text_.size() - pos_ < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // The lead byte alone does not settle these cases: E0 9F BF decodes to 0x7FF, which fits in
    // two bytes, and F4 90 80 80 to 0x110000, past the last code point.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
    }
    return length;
  }

  std::expected<std::string, std::string> String() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be taken
      // for control bytes below.
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Fail("control byte in a string");
      if (c >= 0x80) {
        const std::size_t length = Utf8Length();
        if (length == 0) return Fail("invalid UTF-8 in a string");
        out.append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (AtEnd()) return Fail("unterminated string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return Fail("bad \\u escape");
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return Fail("lone surrogate");
          // Code points above 0xFFFF are written as two escapes, high half first. D83D followed by
          // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!Literal("\\u")) return Fail("lone surrogate");
            const auto low = Hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return Fail("lone surrogate");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          AppendUtf8(out, *cp);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<JsonValue, std::string> ParseJson(std::string_view text) {
  return Reader(text).Document();
}

}  // namespace telquist::board
