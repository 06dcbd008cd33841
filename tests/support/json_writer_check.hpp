#pragma once

// Properties of the JSON writer, shared by its unit tests and its fuzz target. Each returns an
// empty text when the property holds and a description of the failure otherwise.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "support/strict_json.hpp"

namespace telquist::testing {

// A written string is one valid JSON string that reads back as the input with its ill-formed
// bytes replaced by U+FFFD, and the HTML-safe form leaves no <, >, &, U+2028 or U+2029 raw.
inline std::string CheckString(std::string_view input, json::Escape escape) {
  std::string out;
  json::AppendString(out, input, escape);
  const auto decoded = StrictJson::DecodeString(out);
  if (!decoded) return "not a JSON string: " + out;
  if (*decoded != StrictJson::Sanitize(input)) return "reads back differently: " + out;
  if (escape == json::Escape::kHtmlSafe &&
      (out.find_first_of("<>&") != std::string::npos || out.find("\xE2\x80\xA8") != out.npos ||
       out.find("\xE2\x80\xA9") != out.npos)) {
    return "unescaped HTML-significant character: " + out;
  }
  return {};
}

// Nesting the document builder stays within, below the strict reader's limit of 512.
inline constexpr std::size_t kMaxCheckedDepth = 256;

// Drives a writer by a script read from `bytes` (always a well-formed sequence of calls) and
// checks that the document is valid JSON.

inline std::string CheckDocument(std::string_view bytes) {
  std::size_t pos = 0;
  auto next = [&]() -> std::uint8_t {
    return pos < bytes.size() ? static_cast<std::uint8_t>(bytes[pos++]) : 0;
  };
  auto text = [&]() {
    const std::size_t want = next() % 16;
    const std::size_t n = std::min(want, bytes.size() - pos);
    std::string_view t = bytes.substr(pos, n);
    pos += n;
    return t;
  };

  const std::uint8_t mode = next();
  const auto escape = mode & 1 ? json::Escape::kHtmlSafe : json::Escape::kPlain;
  const auto layout = static_cast<json::Layout>((mode >> 1) % 3);
  std::string out;
  json::Writer writer(out, escape, layout);
  std::vector<bool> open;  // true: object
  bool done = false;
  while (!done && pos < bytes.size()) {
    const std::uint8_t op = next();
    if (op % 8 == 2) {
      if (open.empty()) continue;
      open.back() ? writer.EndObject() : writer.EndArray();
      open.pop_back();
      done = open.empty();
      continue;
    }
    // The strict reader refuses nesting deeper than 512 levels; the writer has no depth of its
    // own, so deeper documents would only test the checker.
    if ((op % 8 == 0 || op % 8 == 1) && open.size() >= kMaxCheckedDepth) continue;
    if (!open.empty() && open.back()) writer.Key(text());
    switch (op % 8) {
      case 0:
        writer.BeginObject(), open.push_back(true);
        break;
      case 1:
        writer.BeginArray(), open.push_back(false);
        break;
      case 3:
        writer.String(text());
        break;
      case 4: {
        std::int64_t v = static_cast<std::int64_t>(next()) << (next() % 56);
        writer.Int(op & 0x80 ? ~v : v);
        break;
      }
      case 5: {
        double d = 0;
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k)
          bits = bits << 8 | next();
        std::memcpy(&d, &bits, sizeof d);
        writer.Double(d);
        break;
      }
      case 6:
        writer.Uint(~std::uint64_t{0} >> (next() % 64));
        break;
      default:
        op & 0x80 ? writer.Null() : writer.Bool(op & 0x40);
        break;
    }
    done = open.empty();
  }
  while (!open.empty()) {
    open.back() ? writer.EndObject() : writer.EndArray();
    open.pop_back();
  }
  if (out.empty()) return {};
  if (!StrictJson::Valid(out)) return "not valid JSON: " + out;
  return {};
}

}  // namespace telquist::testing
