/*
 * Decides which kind of value a plain YAML scalar is and parses text into integers, booleans,
 * floats and durations, returning no value where the text does not fit. TypePlainScalar tries
 * null, boolean, integer and float in that order and falls back to text. The conversions in
 * convert.cpp use the same parsers on values that are already text, so there underscores reach
 * ParseInt and ParseFloat, while TypePlainScalar removes them first.
 */
#include "core/config/scalar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text/ascii_case.hpp"

namespace telquist::core::config {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// 99 is above every base in use, so ParseInt's test against the base also refuses characters that
// are no digits at all.
int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  const char l = text::AsciiLower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Underscores may only separate digits (a base prefix counts as a digit): "1_000", "0x_ff".
bool underscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // `saw` is the class of the last character: '^' at the start, '0' for a digit or prefix, '_' for
  // an underscore, '!' for anything else. An underscore must follow '0' and be followed by a
  // digit, so "_1", "1__0" and "1_" all fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (text::AsciiLower(s[1]) == 'b' || text::AsciiLower(s[1]) == 'o' ||
       text::AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = text::AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c) || (hex && text::AsciiLower(c) >= 'a' && text::AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The YAML float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isYamlFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i]))
    ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fracDigits = 0;
    while (i < s.size() && isDigit(s[i]))
      ++i, ++fracDigits;
    // A digit is needed on at least one side of the point: "1." and ".5" pass, "." does not.
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i]))
      ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parseDouble(std::string_view s) {
  bool negative = false;
  // std::from_chars accepts no leading '+', so the sign is taken off here and applied at the end.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign must be refused here, since from_chars would itself accept the "-5" left of
  // "--5".
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Requires the whole text to be used. A number too large for a double, such as 1e999, also ends
  // here instead of becoming infinity.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> yamlSpecialFloat(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::string_view form : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == form) return kInf;
  }
  for (std::string_view form : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == form) return -kInf;
  }
  for (std::string_view form : {".nan", ".NaN", ".NAN"}) {
    if (s == form) return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

bool containsDurationUnitLetter(std::string_view s) {
  return s.find_first_of("nsumh") != std::string_view::npos ||
         s.find("\xC2\xB5") != std::string_view::npos ||  // µ MICRO SIGN
         s.find("\xCE\xBC") != std::string_view::npos;    // μ GREEK SMALL LETTER MU
}

}  // namespace

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A leading zero without a letter means octal: "0101" is 64 + 1 = 65, and "08" is refused
  // because 8 is no octal digit. The size test keeps a bare "0x" from passing as a prefix with no
  // digits.
  if (!s.empty() && s[0] == '0') {
    if (s.size() >= 3 && text::AsciiLower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && text::AsciiLower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && text::AsciiLower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
      if (s.empty()) return 0;  // "0" itself
    }
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int digit = digitValue(c);
    if (digit >= base) return std::nullopt;
    // Tested before multiplying, so the new magnitude cannot pass the limit. In base 10 after
    // 922337203685477580, a 7 still fits the positive limit, while for an 8 the quotient is
    // 922337203685477579 and the number is refused.
    if (magnitude >
        (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  // The check needs the full text, not the remaining digits, because a base prefix may stand
  // before an underscore.
  if (underscores && !underscoresWellPlaced(text)) return std::nullopt;
  // Negating while unsigned also works for 2^63, whose int64 negation would overflow on the way to
  // the lowest value.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // 2^63 is one more than the largest positive count. It is allowed while summing because the
  // lowest negative duration needs it; the end of the function refuses it for positive ones.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  // Each turn takes one number with its unit and adds it: "1h30m" is 3600 s + 1800 s = 5400 s.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // The whole part; an overflow here is an error.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMax / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMax) return std::nullopt;
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);
    // The fraction; digits past what fits are dropped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflowed = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits that no longer fit are still stepped over, so that the unit is looked for after
        // the last of them.
        if (overflowed) continue;
        if (fraction > (kMax - 1) / 10) {
          overflowed = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kMax) {
          overflowed = true;
          continue;
        }
        fraction = next;
        // `fraction` and `scale` grow together: ".25" ends as 25 and 100.
        scale *= 10;
      }
      hasFraction = j > 0;
      s.remove_prefix(j);
    }
    if (!hasWhole && !hasFraction) return std::nullopt;
    std::size_t u = 0;
    // The unit runs up to the next digit or point, so a sign inside is taken as part of it:
    // "1h-30m" has the unit "h-" and fails.
    while (u < s.size() && s[u] != '.' && !isDigit(s[u]))
      ++u;
    if (u == 0) return std::nullopt;
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return std::nullopt;
    }
    if (whole > kMax / unit) return std::nullopt;
    whole *= unit;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000 ns to the whole hour. The
      // cast drops parts of a nanosecond, so "1.5ns" is 1 ns.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kMax) return std::nullopt;
    }
    total += whole;
    if (total > kMax) return std::nullopt;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMax - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::optional<std::chrono::nanoseconds> DurationFromText(std::string_view text) {
  if (containsDurationUnitLetter(text)) return ParseDuration(text);
  // A text without any unit letter counts nanoseconds: "90" is read as "90ns". Other stray
  // characters stay in the unit and make it fail.
  return ParseDuration(std::string(text) + "ns");
}

ConfigValue TypePlainScalar(std::string_view text) {
  for (std::string_view null : {"", "~", "null", "Null", "NULL"}) {
    if (text == null) return {};
  }
  for (std::string_view yes :
       {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"}) {
    if (text == yes) return {true};
  }
  for (std::string_view no :
       {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"}) {
    if (text == no) return {false};
  }
  // The null forms above include the empty text, so there is a first character to read.
  const char first = text[0];
  if (first == '+' || first == '-' || first == '.' || isDigit(first)) {
    std::string plain(text);
    // The parsers below see "1000" for 1_000, while the value keeps the text as written.
    std::erase(plain, '_');
    // Integers go first because the float form matches them too. Digits that ParseInt refuses can
    // still become a float: 08 turns into 8.0, and so does a number beyond 64 bits.
    if (const auto integer = ParseInt(plain)) return {*integer, std::string(text)};
    if (isYamlFloat(plain)) {
      if (const auto number = parseDouble(plain); number && std::isfinite(*number)) {
        return {*number, std::string(text)};
      }
    }
    if (const auto special = yamlSpecialFloat(text)) return {*special, std::string(text)};
  }
  return {std::string(text)};
}

std::string FormatDouble(double value) {
  // Fixed notation never uses an exponent, so 1e21 is written out with its 21 zeros. The longest
  // double in this form takes under 330 characters, which the buffer holds.
  char buffer[512];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::string_view KindName(const ConfigValue& value) {
  // The numbers are positions in the value's variant, so the cases must follow the order of its
  // alternatives.
  switch (value.value.index()) {
    case 0:
      return "null";
    case 1:
      return "a boolean";
    case 2:
      return "an integer";
    case 3:
      return "a floating-point number";
    case 4:
      return "text";
    case 5:
      return "a list";
    default:
      return "a mapping";
  }
}

std::optional<double> ParseFloat(std::string_view text) {
  // The form is checked first because from_chars alone would also take words such as "inf" and
  // "nan", which YAML writes with a leading point.
  if (isYamlFloat(text)) {
    if (const auto parsed = parseDouble(text)) return *parsed;
  }
  return yamlSpecialFloat(text);
}

}  // namespace telquist::core::config
