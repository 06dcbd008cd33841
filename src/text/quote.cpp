/*
 * Builds the quoted form in one pass over the bytes. ASCII bytes go through a table of escapes;
 * any other byte is tried as the start of a UTF-8 sequence, and the decoded code point then
 * decides whether the sequence is copied or escaped. Text that is not UTF-8 is thus never refused,
 * only escaped byte by byte.
 */
#include "text/quote.hpp"

#include <cstddef>

namespace telquist::text {
namespace {

void appendHex(std::string& out, char32_t value, int digits, char prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  // Highest digit first, padded with zeros to `digits`: 0x7 with two digits gives shifts 4 and 0,
  // hence "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4), or 0 when it is not one.
std::size_t utf8Length(std::string_view text, std::size_t i, char32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(i);
  std::size_t length = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, so the
  // overlong test below needs no case for length 2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 8B goes 0x2, 0x80, 0x200B.
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

// Characters that are valid but invisible or line-breaking are escaped rather than shown.
bool printable(char32_t codePoint) {
  if (codePoint >= 0x80 && codePoint <= 0xA0) return false;  // C1 controls, no-break space
  if (codePoint == 0xAD || codePoint == 0x2028 || codePoint == 0x2029) return false;
  if (codePoint >= 0x200B && codePoint <= 0x200F) return false;  // zero-width, direction marks
  return codePoint != 0xFEFF;
}

void appendAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        appendHex(out, c, 2, 'x');
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAscii(out, c);
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = utf8Length(text, i, codePoint);
    // Only one byte is consumed here, so a character right after a broken lead byte is still read:
    // E2 41 gives \xe2 and then A.
    if (length == 0) {
      appendHex(out, c, 2, 'x');
      ++i;
    } else if (printable(codePoint)) {
      out.append(text.substr(i, length));
      i += length;
    } else if (codePoint <= 0xFFFF) {
      appendHex(out, codePoint, 4, 'u');
      i += length;
    } else {
      appendHex(out, codePoint, 8, 'U');
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace telquist::text
