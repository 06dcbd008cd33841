/*
 * Checks the JSON parser of the board: what it reads, how it decodes strings, what it refuses and
 * how it behaves on damaged input. ParseJson returns either a value tree or an error text that
 * starts with the offset of the problem. The tree is walked with Member, AsArray and AsString, and
 * other kinds are read straight from the variant.
 */
#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace telquist::board {
namespace {

TEST(BoardJsonReaderTest, ReadsTheServicesBodies) {
  const auto value = ParseJson(
      R"( {"phone_number":"101","status":"TALKING","calls":[{"id":"1.5","initiator":"101",)"
      R"("participants":["102","101"]}],"n":-1.5e3,"t":true,"f":false,"z":null} )");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value->Member("status")->AsString(), "TALKING");
  const auto& call = value->Member("calls")->AsArray()->at(0);
  EXPECT_EQ(*call.Member("participants")->AsArray()->at(1).AsString(), "101");
  // Numbers are held as double, so -1.5e3 is read as -1500.
  EXPECT_EQ(std::get<double>(value->Member("n")->value), -1500);
  EXPECT_EQ(std::get<bool>(value->Member("t")->value), true);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(value->Member("z")->value));
  EXPECT_EQ(value->Member("missing"), nullptr);
  // Member returns null both for a missing name and for a value that is not an object, so callers
  // must test the pointer before using it.
  EXPECT_EQ(value->Member("status")->Member("x"), nullptr);  // not an object
}

TEST(BoardJsonReaderTest, DecodesEscapesToUtf8) {
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9 raw\"", "\xC3\xA9 raw"},
      {R"("\u001b[2J")", "\x1b[2J"},  // read as sent; the screen makes it harmless
  };
  for (const auto& c : cases) {
    const auto value = ParseJson(c.json);
    ASSERT_TRUE(value.has_value()) << c.json << ": " << value.error();
    EXPECT_EQ(*value->AsString(), c.text) << c.json;
  }
}

TEST(BoardJsonReaderTest, RefusesWhatIsNotOneJsonValue) {
  // The row with a NUL byte passes its length, 6, because a string built from the bare literal
  // would end at that byte. Lone surrogates are refused both as escapes and as raw UTF-8 bytes,
  // and so is anything but whitespace after the first value.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"a\"}",
      "{\"a\":1,}",
      "[1,]",
      "[1 2]",
      "{'a':1}",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "NaN",
      "\"abc",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"tab\there\"",
      std::string("\"nul\0\"", 6),
      "\"\xC3\"",
      "\"\xC0\xAF\"",          // overlong
      "\"\xED\xA0\x80\"",      // surrogate in UTF-8
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xFF\"",
      "{} {}",
      "[] x",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseJson(text).has_value()) << text;
  }
}

TEST(BoardJsonReaderTest, RefusesDeepNestingWithoutExhaustingTheStack) {
  // Exactly kJsonMaxDepth nested arrays are still accepted.
  EXPECT_TRUE(ParseJson(std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')));
  const auto deep = ParseJson(std::string(1'000'000, '['));
  ASSERT_FALSE(deep.has_value());
  // Offsets count from 0, so offset 64 is the 65th bracket. Parsing stops there and does not
  // recurse through the remaining input.
  EXPECT_EQ(deep.error(), "offset 64: nested too deeply");
  EXPECT_FALSE(ParseJson(std::string(kJsonMaxDepth + 1, '{')).has_value());
}

// Every cut of a real body and every single-byte change of it is read or refused, never more.
TEST(BoardJsonReaderTest, SurvivesCutAndDamagedInput) {
  const std::string body =
      R"({"devices":[{"phone_number":"101","fullname":"Al\u00e9"}],"devices_status":{"101":)"
      R"({"phone_number":"101","status":"IDLE","calls":[{"id":"1","initiator":"101",)"
      R"("participants":["102","101"]}]}}})";
  ASSERT_TRUE(ParseJson(body).has_value());
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    // The last brace closes the outermost object, so every shorter prefix is incomplete and must
    // be refused.
    EXPECT_FALSE(ParseJson(body.substr(0, cut)).has_value()) << cut;
  }
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (int round = 0; round < 16; ++round) {
      std::string damaged = body;
      // The new byte may leave the body valid, for example by changing a letter inside a name. The
      // result is therefore ignored, and the test only requires that ParseJson returns.
      damaged[at] = static_cast<char>(random() & 0xFF);
      (void)ParseJson(damaged);
    }
  }
}

}  // namespace
}  // namespace telquist::board
