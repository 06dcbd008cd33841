/*
 * Reads JSON by recursive descent with one cursor, pos_, over a view of the text. Each reading
 * method starts at the cursor, moves it past what it accepted and returns false at the first
 * error, which every caller passes straight up. A failed reader is dropped, so the cursor need not
 * be put back. Valid builds no values, while DecodeString runs the same string reader with an
 * output. Sanitize shares only the UTF-8 check, so decoding and sanitizing agree on which bytes
 * are well-formed.
 */
#pragma once

// A strict JSON reader (RFC 8259) written for tests, apart from the writer it checks: it accepts
// one value with optional surrounding whitespace, and strings only when their raw bytes are valid
// UTF-8 without control bytes and their escapes are well-formed (paired surrogates included).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telquist::testing {

class StrictJson {
 public:
  // True when `text` is exactly one JSON value.
  static bool Valid(std::string_view text) {
    StrictJson reader(text);
    reader.space();
    if (!reader.value(0)) return false;
    reader.space();
    // Rejects leftovers: in "1 2" the value ends at 1, space moves to 2, and the size is 3.
    return reader.pos_ == text.size();
  }

  // The content of one JSON string literal (quotes included in `text`), decoded to UTF-8.
  static std::optional<std::string> DecodeString(std::string_view text) {
    StrictJson reader(text);
    std::string out;
    // No whitespace is skipped here, so a blank before or after the quotes gives nullopt.
    if (!reader.string(&out) || reader.pos_ != text.size()) return std::nullopt;
    return out;
  }

  // `text` with every byte that is not part of a well-formed UTF-8 sequence (Unicode 15, table
  // 3-7) replaced by U+FFFD.
  static std::string Sanitize(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = WellFormed(text.substr(i));
      // Only one byte is skipped, so each bad byte gets its own replacement: E2 82 followed by "A"
      // becomes two U+FFFD and then "A".
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
    return out;
  }

 private:
  explicit StrictJson(std::string_view text) : text_(text) {}

  // Length of the well-formed sequence starting `s`, 0 when there is none.
  static std::size_t WellFormed(std::string_view s) {
    struct Row {
      unsigned char lead_lo, lead_hi;
      int length;
      unsigned char second_lo, second_hi;
    };
    // The narrowed second bytes shut out overlong forms (E0 and F0), surrogates (ED A0 would start
    // U+D800) and values above U+10FFFF (F4). C0, C1, F5 and up, and lone continuation bytes match
    // no row.
    static constexpr Row kRows[] = {
        {0x00, 0x7F, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
        {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    const auto lead = static_cast<unsigned char>(s[0]);
    for (const Row& row : kRows) {
      if (lead < row.lead_lo || lead > row.lead_hi) continue;
      const auto length = static_cast<std::size_t>(row.length);
      if (length == 1) return 1;
      if (s.size() < length) return 0;
      const auto second = static_cast<unsigned char>(s[1]);
      // The lead ranges do not overlap, so no later row could match and the answer is final.
      if (second < row.second_lo || second > row.second_hi) return 0;
      for (std::size_t k = 2; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < 0x80 || b > 0xBF) return 0;
      }
      return length;
    }
    return 0;
  }

  // Appends `cp` as UTF-8, six bits per continuation byte: 0x20AC gives E2 82 AC. It does not
  // check for surrogates; string() refuses unpaired ones and joins pairs before calling.
  static void Encode(std::string& out, std::uint32_t cp) {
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

  bool more() const { return pos_ < text_.size(); }
  // Valid only after more() has returned true.
  char peek() const { return text_[pos_]; }

  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal, and the
    // cursor stays put.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    // `depth` counts the enclosing arrays and objects. A value inside 512 of them is still read
    // and one inside 513 is refused, which bounds the recursion.
    if (depth > 512 || !more()) return false;
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Also the way out for stray characters: anything but a minus or a digit fails there.
        return number();
    }
  }

  bool object(int depth) {
    ++pos_;
    space();
    // The empty object is accepted only here. After a comma the loop insists on a key, so {"a":1,}
    // fails. Keys are not remembered, so duplicates pass.
    if (more() && peek() == '}') return ++pos_, true;
    for (;;) {
      space();
      if (!more() || peek() != '"' || !string(nullptr)) return false;
      space();
      if (!more() || peek() != ':') return false;
      ++pos_;
      space();
      if (!value(depth + 1)) return false;
      space();
      if (!more()) return false;
      if (peek() == '}') return ++pos_, true;
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  bool array(int depth) {
    ++pos_;
    space();
    if (more() && peek() == ']') return ++pos_, true;
    for (;;) {
      space();
      // A trailing comma fails here: in "[1,]" value() meets the bracket and number() refuses it.
      if (!value(depth + 1)) return false;
      space();
      if (!more()) return false;
      if (peek() == ']') return ++pos_, true;
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (more() && peek() >= '0' && peek() <= '9')
      ++pos_;
    // At least one digit is required, which rejects "-", "1." and "1e+".
    return pos_ > start;
  }

  bool number() {
    if (more() && peek() == '-') ++pos_;
    if (!more()) return false;
    // A leading zero stands alone: for "01" this reads the 0 and succeeds, and the caller then
    // fails on the 1 it did not expect.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (more() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (more() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    // The cursor never passes the end, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      // Each digit shifts the earlier ones up by four bits: "20AC" becomes 0x2, 0x20, 0x20A,
      // 0x20AC.
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // With a null `out` the literal is only checked. On failure `out` may hold the part read so far,
  // which DecodeString throws away.
  bool string(std::string* out) {
    if (!more() || peek() != '"') return false;
    ++pos_;
    while (more()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return false;
      if (c != '\\') {
        // Takes a whole sequence at a time, so a character cut off by the closing quote fails
        // here.
        const std::size_t n = WellFormed(text_.substr(pos_));
        if (n == 0) return false;
        if (out) out->append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (!more()) return false;
      const char e = text_[pos_++];
      std::uint32_t cp = 0;
      switch (e) {
        case '"':
          cp = '"';
          break;
        case '\\':
          cp = '\\';
          break;
        case '/':
          cp = '/';
          break;
        case 'b':
          cp = '\b';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 't':
          cp = '\t';
          break;
        case 'u': {
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            // The second escape must follow directly and be a low surrogate; a high one alone is
            // refused.
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Ten bits from each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The largest pair gives 0x10FFFF, so the result fits in four UTF-8 bytes.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          break;
        }
        default:
          return false;
      }
      if (out) Encode(*out, cp);
    }
    // The text ended before the closing quote.
    return false;
  }

  // A view, not a copy: the caller's text must outlive the reader, which here lives only within
  // one static call.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace telquist::testing
