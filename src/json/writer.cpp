/*
 * Produces JSON text token by token at the end of a string. Each key or value first passes through
 * beforeValue, which decides from the innermost open container and the afterKey_ flag what
 * separator is due. Opening a container pushes a level and closing one pops it, so the stack
 * mirrors the brackets still open. Keys and string values share AppendString, which keeps no state
 * and also serves callers without a Writer.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace telquist::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte starts none
// (stray continuation byte, overlong form, surrogate, above U+10FFFF, or cut short).
std::size_t validSequence(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  // These bounds apply to the second byte only, the one place where a lead byte narrows the range:
  // E0 80 80 is refused because 80 is below A0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 < 0xC2) return 0;  // continuation bytes and the overlong leads C0, C1
  if (b0 < 0xE0) {
    n = 2;
  } else if (b0 < 0xF0) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 < 0xF5) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// The bytes that cannot be copied as they stand: one table per Escape mode.
struct AttentionTable {
  bool plain[256] = {};
  bool htmlSafe[256] = {};

  constexpr AttentionTable() {
    for (int c = 0; c < 256; ++c) {
      // Bytes from 0x80 up are flagged in both tables so that they stop the fast copy and get
      // checked as UTF-8.
      plain[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      htmlSafe[c] = plain[c] || c == '<' || c == '>' || c == '&';
    }
  }
};

constexpr AttentionTable kAttention;

}  // namespace

void AppendString(std::string& out, std::string_view text, Escape escape) {
  out.push_back('"');
  const bool* attention = escape == Escape::kHtmlSafe ? kAttention.htmlSafe : kAttention.plain;
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no attention in one go.
    std::size_t run = i;
    // Without the cast, a byte from 0x80 up would index the table with a negative number where
    // char is signed.
    while (run < text.size() && !attention[static_cast<unsigned char>(text[run])])
      ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = validSequence(text.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        // The two separators are E2 80 A8 and E2 80 A9; masking off the lowest bit matches both.
        ++i;
      } else if (escape == Escape::kHtmlSafe && n == 3 && c == 0xE2 &&
                 static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript.
        out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::push(Level level) {
  if (depth_ < kInlineDepth) {
    inline_[depth_] = level;
  } else {
    deeper_.push_back(level);
  }
  ++depth_;
}

void Writer::pop() {
  // Tested before the decrement: at depth 17 the innermost level is the one entry in deeper_,
  // while at 16 it is the last inline slot.
  if (depth_ > kInlineDepth) deeper_.pop_back();
  --depth_;
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(depth_ * 2, ' ');
}

void Writer::beforeValue() {
  // Key has already written the separator for the whole member, so its value adds none and only
  // clears the flag.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  Level& level = top();
  if (!level.empty) {
    out_.push_back(',');
    if (layout_ == Layout::kSpaced) out_.push_back(' ');
  }
  level.empty = false;
  if (layout_ == Layout::kIndented) newline();
}

void Writer::open(char bracket, bool object) {
  // Runs before the push so that the container counts as a value of its parent, not as its own
  // first member.
  beforeValue();
  out_.push_back(bracket);
  push(Level{object});
}

void Writer::close(char bracket) {
  if (depth_ == 0) return;  // nothing open: a caller's mistake must not corrupt memory
  // Read before pop, after which top() would be the parent. The line break comes after pop, so the
  // bracket lines up with the parent's members.
  const bool empty = top().empty;
  pop();
  if (layout_ == Layout::kIndented && !empty) newline();
  out_.push_back(bracket);
}

Writer& Writer::BeginObject() {
  open('{', true);
  return *this;
}
Writer& Writer::EndObject() {
  close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  open('[', false);
  return *this;
}
Writer& Writer::EndArray() {
  close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key, escape_);
  out_.push_back(':');
  if (layout_ != Layout::kCompact) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value, escape_);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Double(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    out_.append("null");  // JSON has no NaN or infinity
    return *this;
  }
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, at most 24 characters; 1.0 comes out as 1.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace telquist::json
