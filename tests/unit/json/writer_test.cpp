/*
 * Pins down the JSON writer in two ways: tables and samples compare its output byte for byte, and
 * seeded random input goes through shared checkers, which return an empty string when they find
 * nothing wrong. The string tests call AppendString directly, while the document tests drive a
 * Writer through chained calls and read the string it was constructed on. Some results also go to
 * StrictJson, so the last test checks that reader itself.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "support/json_writer_check.hpp"
#include "support/strict_json.hpp"

namespace telquist::json {
namespace {

using testing::StrictJson;

std::string Quote(std::string_view text, Escape escape) {
  std::string out;
  AppendString(out, text, escape);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string_view input;
  std::string_view htmlSafe;  // the quoted output with Escape::kHtmlSafe
  std::string_view plain;     // ... and with Escape::kPlain; empty: same as htmlSafe
};

// clang-format off
constexpr EscapeCase kEscapeCases[] = {
    {"empty", "", R"("")", ""},
    {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")", ""},
    {"short escapes", "\n\r\t", R"("\n\r\t")", ""},
    {"other control bytes", std::string_view("\x00\x01\x08\x0c\x1b\x1f", 6),
     R"("\u0000\u0001\u0008\u000c\u001b\u001f")", ""},
    {"space and delete stay", " \x7f", "\" \x7f\"", ""},
    {"html characters", "a<b>c&d", R"("a\u003cb\u003ec\u0026d")", R"("a<b>c&d")"},
    {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")",
     "\"\xE2\x80\xA8|\xE2\x80\xA9\""},
    {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"", ""},
    {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", ""},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", ""},
    {"stray continuation byte", "a\x80z", R"("a\ufffdz")", ""},
    {"bytes that never occur", "\xC0\xC1\xF5\xFF", R"("\ufffd\ufffd\ufffd\ufffd")", ""},
    {"two-byte sequence cut at the end", "a\xC3", R"("a\ufffd")", ""},
    {"three-byte sequence cut short", "\xE2\x82z", R"("\ufffd\ufffdz")", ""},
    {"four-byte sequence cut at the end", "\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")", ""},
    {"lead byte followed by ASCII", "\xC3(", R"("\ufffd(")", ""},
    {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")", ""},
    {"overlong three-byte form", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")", ""},
    {"UTF-16 surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", ""},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", ""},
    {"mixed", "\xE2\x80\xA8<\xFF\xC3\xA9\n", R"("\u2028\u003c\ufffd)" "\xC3\xA9" R"(\n")",
     "\"\xE2\x80\xA8<\\ufffd\xC3\xA9\\n\""},
};
// clang-format on

TEST(JsonString, EscapesByTheTable) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input, Escape::kHtmlSafe), c.htmlSafe);
    // An empty plain field can stand for "same as htmlSafe" because no real output is empty: even
    // empty input yields two quotes.
    EXPECT_EQ(Quote(c.input, Escape::kPlain), c.plain.empty() ? c.htmlSafe : c.plain);
    EXPECT_EQ(testing::CheckString(c.input, Escape::kHtmlSafe), "");
    EXPECT_EQ(testing::CheckString(c.input, Escape::kPlain), "");
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "x=";
  AppendString(out, "<", Escape::kHtmlSafe);
  EXPECT_EQ(out, R"(x="\u003c")");
}

// Random text drawn mostly from the bytes that need attention reads back as the input with its
// ill-formed bytes replaced, in both forms.
TEST(JsonString, RandomTextReadsBack) {
  // These single bytes can combine into well-formed text such as E2 80 A8, which is U+2028, and
  // into ill-formed text such as the surrogate ED A0 80 or a lone lead byte. As the elements are
  // one byte wide, sizeof equals their number, 24.
  constexpr unsigned char kAlphabet[] = {'a',  '"',  '\\', '\n', 0x00, 0x1f, '<',  '&',
                                         0x80, 0xBF, 0xC2, 0xC3, 0xE0, 0xE2, 0xED, 0xF0,
                                         0xF4, 0xF5, 0xFF, 0xA8, 0x9F, 0x90, 0x8F, 0xA0};
  // The fixed seed makes every run draw the same inputs, so the round number in a failure message
  // is enough to find the input again.
  std::mt19937 random(20240601);
  for (int round = 0; round < 20000; ++round) {
    std::string input(random() % 12, '\0');
    for (char& c : input)
      c = static_cast<char>(kAlphabet[random() % sizeof kAlphabet]);
    for (const Escape escape : {Escape::kHtmlSafe, Escape::kPlain}) {
      const std::string failure = testing::CheckString(input, escape);
      ASSERT_EQ(failure, "") << "round " << round;
    }
  }
}

// Writes {"a":1,"b":[],"c":{},"d":["x",{"e":null}],"<":true} in the given layout.
std::string Sample(Layout layout) {
  std::string out;
  Writer writer(out, Escape::kHtmlSafe, layout);
  writer.BeginObject().Key("a").Int(1).Key("b").BeginArray().EndArray();
  writer.Key("c").BeginObject().EndObject();
  writer.Key("d").BeginArray().String("x").BeginObject().Key("e").Null().EndObject().EndArray();
  writer.Key("<").Bool(true).EndObject();
  return out;
}

// Layouts differ only in the white space between tokens. Empty containers stay closed up as [] and
// {} even when indented, nesting adds two spaces a level, and nothing follows the final brace, not
// even a newline.
TEST(JsonWriter, Layouts) {
  EXPECT_EQ(Sample(Layout::kCompact),
            R"({"a":1,"b":[],"c":{},"d":["x",{"e":null}],"\u003c":true})");
  EXPECT_EQ(Sample(Layout::kSpaced),
            R"({"a": 1, "b": [], "c": {}, "d": ["x", {"e": null}], "\u003c": true})");
  EXPECT_EQ(Sample(Layout::kIndented), R"({
  "a": 1,
  "b": [],
  "c": {},
  "d": [
    "x",
    {
      "e": null
    }
  ],
  "\u003c": true
})");
}

TEST(JsonWriter, EmptyDocumentsInEveryLayout) {
  for (const Layout layout : {Layout::kCompact, Layout::kSpaced, Layout::kIndented}) {
    std::string object;
    Writer(object, Escape::kPlain, layout).BeginObject().EndObject();
    EXPECT_EQ(object, "{}");
    std::string array;
    Writer(array, Escape::kPlain, layout).BeginArray().EndArray();
    EXPECT_EQ(array, "[]");
  }
}

TEST(JsonWriter, Numbers) {
  std::string out;
  Writer writer(out);
  // The two integer limits need separate signed and unsigned calls, as neither 64-bit type holds
  // both. NaN and infinity have no JSON form and come out as null, which keeps the array
  // parseable.
  writer.BeginArray()
      .Int(std::numeric_limits<std::int64_t>::min())
      .Int(-1)
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Double(0.5)
      .Double(-1e300)
      .Double(std::nan(""))
      .Double(std::numeric_limits<double>::infinity())
      .Bool(false)
      .EndArray();
  EXPECT_EQ(out, "[-9223372036854775808,-1,18446744073709551615,0.5,-1e+300,null,null,false]");
  EXPECT_TRUE(StrictJson::Valid(out));
}

// Nesting deeper than the writer keeps inline still closes and indents every level.
TEST(JsonWriter, DeepNesting) {
  constexpr int kDepth = 40;
  std::string out;
  Writer writer(out, Escape::kPlain, Layout::kIndented);
  for (int i = 0; i < kDepth; ++i)
    writer.BeginArray();
  writer.Int(7);
  for (int i = 0; i < kDepth; ++i)
    writer.EndArray();

  // Level i is indented by 2 * i spaces: the first bracket stands at column 0, the 7 after 80
  // spaces, and the brackets close from 78 spaces back to 0. The newline goes before each closing
  // bracket, so the text ends without one.
  std::string expected;
  for (int i = 0; i < kDepth; ++i)
    expected.append(i * 2, ' ').append("[\n");
  expected.append(kDepth * 2, ' ').append("7");
  for (int i = kDepth - 1; i >= 0; --i)
    expected.append("\n").append(i * 2, ' ').append("]");
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(StrictJson::Valid(out));
}

TEST(JsonWriter, RandomDocumentsAreValid) {
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string script(random() % 200, '\0');
    for (char& c : script)
      c = static_cast<char>(random());
    ASSERT_EQ(testing::CheckDocument(script), "") << "round " << round;
  }
}

// Found by fuzzing: a script that opens 549 arrays made the check fail on the reader's depth limit,
// not on the writer. The builder now stays within that limit.
TEST(JsonWriter, DeeplyNestedScriptsStayCheckable) {
  std::string script(1, '\0');
  script.append(600, '\x01');
  EXPECT_EQ(testing::CheckDocument(script), "");
}

// The reader that the checks above rely on must itself refuse what is not JSON.
TEST(StrictJsonReader, RefusesInvalidText) {
  for (const std::string_view bad :
       {"", "{", "[1,]", "{\"a\"}", "{\"a\":1,}", "01", "1.", "-", "\"\x01\"", "\"\\x\"",
        "\"\\ud800\"", "\"\\udc00\"", "\"\xFF\"", "\"\xE2\x80\"", "\"abc", "[] []", "nul", "'a'"}) {
    EXPECT_FALSE(StrictJson::Valid(bad)) << bad;
  }
  // A reader that refused everything would pass the loop above, so valid text with outer spaces,
  // an exponent and an escaped slash must be accepted.
  EXPECT_TRUE(StrictJson::Valid(R"( {"a":[1,-0.5e+3,true,null,"\ud83d\ude00\/"]} )"));
  // The pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which UTF-8 stores in these four
  // bytes.
  EXPECT_EQ(StrictJson::DecodeString(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace telquist::json
