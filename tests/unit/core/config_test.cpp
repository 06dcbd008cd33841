/*
 * Checks how YAML text becomes a ConfigTree and how values are read back from it, singly or
 * decoded into records. Load and LoadError parse a text and expect success or failure; Show and
 * Fields turn the results into text, so that whole structures can be compared as strings. Inner,
 * Sample and Device list their fields through ConfigFields, from which both decoding and the
 * search for unknown keys work. Defaults are set on a tree after loading and sit behind the values
 * of the file.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/config/keys.hpp"
#include "core/config/tree.hpp"

namespace telquist::core {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A readable form of a value, so that a failed comparison shows what was loaded.
std::string Show(const config::ConfigValue& value) {
  // The type prefix keeps values apart that would print alike: the number 42 is "int:42", the
  // quoted text "42" is "text:42".
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("int:{}", i); }
    std::string operator()(double d) const { return fmt::format("double:{}", d); }
    std::string operator()(const std::string& s) const { return "text:" + s; }
    // More than one character in out means that an item already follows the bracket, so a
    // separator is due. The list 1, a gives "[int:1, text:a]".
    std::string operator()(const config::ConfigValue::List& list) const {
      std::string out = "[";
      for (const auto& item : list)
        out += (out.size() > 1 ? ", " : "") + Show(item);
      return out + "]";
    }
    // Keys print in the map's order, not the file's. The expected strings have upper case before
    // lower case: "{B: ..., Key: ..., a: ...}".
    std::string operator()(const config::ConfigValue::Map& map) const {
      std::string out = "{";
      for (const auto& [key, item] : map) {
        out += (out.size() > 1 ? ", " : "") + key + ": " + Show(item);
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, value.value);
}

config::ConfigTree Load(std::string_view yaml) {
  auto tree = config::ConfigTree::FromYaml(yaml);
  // The message after << is evaluated on failure alone, so error() is not called on a tree that
  // loaded.
  EXPECT_TRUE(tree.has_value()) << yaml << "\n -> " << tree.error().Text();
  // An empty tree lets the test go on after the failure has been recorded.
  return tree ? *tree : config::ConfigTree();
}

std::string LoadError(std::string_view yaml) {
  auto tree = config::ConfigTree::FromYaml(yaml);
  EXPECT_FALSE(tree.has_value()) << yaml;
  // The empty string matches none of the expected messages, so a text that loads by mistake fails
  // the caller's check as well.
  return tree ? std::string() : tree.error().Text();
}

TEST(ConfigScalarTyping, PlainScalarsFollowYaml11QuotedOnesStayText) {
  struct Case {
    const char* scalar;
    const char* shown;  // "absent" when the key reads as not set
  };
  // A leading zero means octal: 0101 is 64 + 1 = 65. As 8 is no octal digit, 08 falls through to a
  // floating-point 8. Underscores between digits are dropped, but a leading one makes text. One
  // past the largest 64-bit integer becomes a double, and 1e400, too large for a double, stays
  // text. Words count as booleans or null in lower, upper or capitalised form, so "tRUE" is text.
  // Quotes, !!str and block style keep the text as it is.
  const Case cases[] = {
      {"y", "bool:true"},
      {"Y", "bool:true"},
      {"yes", "bool:true"},
      {"Yes", "bool:true"},
      {"YES", "bool:true"},
      {"on", "bool:true"},
      {"On", "bool:true"},
      {"ON", "bool:true"},
      {"true", "bool:true"},
      {"True", "bool:true"},
      {"TRUE", "bool:true"},
      {"n", "bool:false"},
      {"N", "bool:false"},
      {"no", "bool:false"},
      {"NO", "bool:false"},
      {"off", "bool:false"},
      {"Off", "bool:false"},
      {"false", "bool:false"},
      {"FALSE", "bool:false"},
      {"tRUE", "text:tRUE"},
      {"yEs", "text:yEs"},
      {"~", "absent"},
      {"null", "absent"},
      {"Null", "absent"},
      {"NULL", "absent"},
      {"", "absent"},
      {"nULL", "text:nULL"},
      {"42", "int:42"},
      {"+42", "int:42"},
      {"-42", "int:-42"},
      {"0", "int:0"},
      {"0101", "int:65"},
      {"-017", "int:-15"},
      {"08", "double:8"},
      {"09.5", "double:9.5"},
      {"0x1F", "int:31"},
      {"-0x1f", "int:-31"},
      {"0o17", "int:15"},
      {"0b101", "int:5"},
      {"-0b101", "int:-5"},
      {"1_000", "int:1000"},
      {"1__0_0", "int:100"},
      {"0x_ff", "int:255"},
      {"_1", "text:_1"},
      {"9223372036854775807", "int:9223372036854775807"},
      {"-9223372036854775808", "int:-9223372036854775808"},
      {"9223372036854775808", "double:9.223372036854776e+18"},
      {"1.5", "double:1.5"},
      {"-.5", "double:-0.5"},
      {"1.", "double:1"},
      {"1e3", "double:1000"},
      {"2.5E-1", "double:0.25"},
      {".inf", "double:inf"},
      {"-.Inf", "double:-inf"},
      {".", "text:."},
      {"+", "text:+"},
      {"0x", "text:0x"},
      {"0b2", "text:0b2"},
      {"1e", "text:1e"},
      {"1e400", "text:1e400"},
      {"1.2.3", "text:1.2.3"},
      {"12abc", "text:12abc"},
      {"5038", "int:5038"},
      {"10.0.0.1", "text:10.0.0.1"},
      {"1:30", "text:1:30"},
      {"\"0101\"", "text:0101"},
      {"'yes'", "text:yes"},
      {"\"~\"", "text:~"},
      {"\"\"", "text:"},
      {"'08'", "text:08"},
      {"!!str 12", "text:12"},
      {"|-\n  0101", "text:0101"},
  };
  for (const auto& c : cases) {
    const config::ConfigTree tree = Load(fmt::format("v: {}\n", c.scalar));
    const config::ConfigValue* value = tree.ValueAt("v");
    // ValueAt gives a null pointer for a null value too, so "~" and the empty scalar both read as
    // "absent".
    EXPECT_EQ(value ? Show(*value) : "absent", c.shown) << "scalar: " << c.scalar;
  }
}

TEST(ConfigScalarTyping, NotANumberIsAFloatingPointNumber) {
  const config::ConfigTree tree = Load("v: .NaN\n");
  // get_if gives null if the value holds another type, so the assertion below stops the test
  // before the pointer is used.
  const auto* number = std::get_if<double>(&tree.ValueAt("v")->value);
  ASSERT_NE(number, nullptr);
  // NaN is not equal to itself, so a plain comparison could not check it.
  EXPECT_TRUE(std::isnan(*number));
}

TEST(ConfigLoad, KeysAreLowerCasedAtEveryDepthButNotInsideListItems) {
  const config::ConfigTree tree = Load(R"(
Asterisk:
  Host: pbx
  Nested:
    DeepKey: 1
Devices:
  - Phone-Number: "100"
    Inner:
      MixedKey: x
  - [ {Key: v} ]
)");
  // Wrapping the top mapping in a ConfigValue lets Show print the whole tree. Folding stops at the
  // list: "Devices" becomes "devices", while "Phone-Number" and the "Key" in the inner list keep
  // their case.
  EXPECT_EQ(Show(config::ConfigValue{tree.Values()}),
            "{asterisk: {host: text:pbx, nested: {deepkey: int:1}}, "
            "devices: [{Inner: {MixedKey: text:x}, Phone-Number: text:100}, [{Key: text:v}]]}");
  // Keys given to the tree are lower-cased as well.
  ASSERT_NE(tree.ValueAt("ASTERISK.Nested.DEEPKEY"), nullptr);
  EXPECT_EQ(Show(*tree.ValueAt("ASTERISK.Nested.DEEPKEY")), "int:1");
}

TEST(ConfigLoad, AliasesCopyTheirAnchorAndFoldByWhereTheyLand) {
  const config::ConfigTree tree = Load(R"(
base: &base {Host: h, Port: 1}
copy: *base
list:
  - &item {Key: v, B: 1, a: 2}
top: *item
)");
  // The same kind of anchor folds or not by its destination: "item" keeps "Key" inside the list,
  // yet becomes "key" where it is copied under "top".
  EXPECT_EQ(Show(*tree.ValueAt("copy")), "{host: text:h, port: int:1}");
  EXPECT_EQ(Show(*tree.ValueAt("list")), "[{B: int:1, Key: text:v, a: int:2}]");
  EXPECT_EQ(Show(*tree.ValueAt("top")), "{a: int:2, b: int:1, key: text:v}");
}

TEST(ConfigLoad, EmptyDocumentsAreEmptyTreesAndOnlyTheFirstDocumentCounts) {
  EXPECT_TRUE(Load("").Values().empty());
  EXPECT_TRUE(Load("# only a comment\n").Values().empty());
  EXPECT_TRUE(Load("~\n").Values().empty());
  EXPECT_EQ(Show(config::ConfigValue{Load("a: 1\n---\nb: 2\n").Values()}), "{a: int:1}");
}

TEST(ConfigLoad, BadInputIsAClearErrorWithItsLine) {
  struct Case {
    // A std::string rather than a char pointer, because one case contains a zero byte. Its literal
    // carries the s suffix, without which the text would end at that byte.
    std::string yaml;
    std::string error;
  };
  // Lines and columns count from 1: in the case with \x01, the characters a, colon, space, quote
  // and x fill columns 1 to 5, so the control character is at 6. Messages about keys, aliases and
  // the top level give the line without a column.
  const Case cases[] = {
      {"a: [1\n", "While parsing config: line 2, column 1: end of sequence flow not found"},
      {"a: 1\n  b: 2\n", "While parsing config: line 2, column 4: illegal map value"},
      {"a: \"x\\q\"\n", "While parsing config: line 1, column 8: unknown escape character: q"},
      {"- a\n- b\n", "While parsing config: line 1: the top level is a list, not a mapping"},
      {"# a comment\nhello\n",
       "While parsing config: line 2: the top level is text, not a mapping"},
      {"42\n", "While parsing config: line 1: the top level is an integer, not a mapping"},
      {"a: 1\nb: 2\na: 3\n", "While parsing config: line 3: key \"a\" is defined twice"},
      {"s:\n  Host: 1\n  host: 2\n",
       "While parsing config: line 3: key \"host\" is the same as the key on line 2 but for case"},
      {"[1, 2]: x\n", "While parsing config: line 1: a mapping key is a list, not text"},
      {"{a: 1}: x\n", "While parsing config: line 1: a mapping key is a mapping, not text"},
      {"~: x\n", "While parsing config: line 1: a mapping key is empty"},
      {"a: &x 1\n*x : 2\n", "While parsing config: line 2: a mapping key is an alias, not text"},
      {"a: *nowhere\n",
       "While parsing config: line 1, column 4: the referenced anchor is not defined"},
      {"a: &x [1, *x]\n",
       "While parsing config: line 1: an alias refers to a value that is not complete"},
      {"a: 1\n\0b: 2\n"s,
       "While parsing config: line 2, column 1: control character \\x00 is not allowed"},
      {"a: \"x\x01\"\n",
       "While parsing config: line 1, column 6: control character \\x01 is not allowed"},
      {"a: x\x7f\n",
       "While parsing config: line 1, column 5: control character \\x7f is not allowed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LoadError(c.yaml), c.error) << c.yaml;
}

TEST(ConfigLoad, WideEncodingsAreReadAndTabsAndCarriageReturnsAllowed) {
  // "a: 1" in UTF-16LE with its byte order mark.
  const std::string utf16 =
      "\xff\xfe"
      "a\0:\0 \0"
      "1\0\n\0"s;
  // The zero bytes here are halves of UTF-16 units. In a UTF-8 text a zero byte is refused as a
  // control character, so the encoding has to be settled before that check.
  EXPECT_EQ(Load(utf16).ReadInt("a"), 1);
  // The tab stays part of the quoted value, while the carriage return before the line end does
  // not.
  EXPECT_EQ(Show(*Load("a: \"x\ty\"\r\nb: 2\r\n").ValueAt("a")), "text:x\ty");
}

TEST(ConfigLoad, KeysThatDifferOnlyInCaseMayMeetInsideListItems) {
  // The counterpart of the "Host" and "host" error above: without folding these two keys do not
  // collide.
  const config::ConfigTree tree = Load("d:\n  - {A: 1, a: 2}\n");
  EXPECT_EQ(Show(*tree.ValueAt("d")), "[{A: int:1, a: int:2}]");
}

TEST(ConfigLoad, NestingIsBounded) {
  // The brackets are balanced, so depth is the sole thing wrong with this text.
  const std::string deepFlow = "a: " + std::string(150, '[') + std::string(150, ']') + "\n";
  EXPECT_EQ(LoadError(deepFlow), "While parsing config: line 1: nesting deeper than 100 levels");

  std::string deepBlock;
  for (int level = 0; level < 150; ++level) {
    // Two more spaces per line put a "k:" inside the one before it.
    deepBlock += std::string(static_cast<std::size_t>(level) * 2, ' ') + "k:\n";
  }
  EXPECT_EQ(LoadError(deepBlock), "While parsing config: line 101: nesting deeper than 100 levels");

  // Far past the bound, where the parser itself would recurse for every level.
  const std::string veryDeep = "a: " + std::string(200'000, '[');
  // Just the beginning is compared, as the unclosed brackets make this text malformed as well as
  // too deep.
  EXPECT_TRUE(LoadError(veryDeep).starts_with("While parsing config: line 1"));

  // A shallow anchor copied deep counts its own levels where it lands.
  std::string deepAlias = "x: &x [[[1]]]\n";
  // Neither part is too deep alone. The top mapping and 97 lists make 98 levels; the three lists
  // of the anchor bring it to 101.
  deepAlias += "a: " + std::string(97, '[') + "*x" + std::string(97, ']') + "\n";
  EXPECT_EQ(LoadError(deepAlias), "While parsing config: line 2: nesting deeper than 100 levels");
}

TEST(ConfigLoad, AliasesCannotMultiplyWithoutBound) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    yaml += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j)
      yaml += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    yaml += "]\n";
  }
  EXPECT_EQ(LoadError(yaml),
            "While parsing config: line 6: anchors and aliases copy more than 1000000 values");

  // Anchors nested in one another each keep a copy of what they hold.
  std::string nested = "a: ";
  // 90 levels keep this below the nesting bound, so that the copy limit is what stops it.
  for (int i = 0; i < 90; ++i)
    nested += fmt::format("&n{} [", i);
  nested += "x";
  // With the first "x" the innermost list has 20,001 items. Kept once for each of the 90 anchors,
  // that is over 1,800,000 values.
  for (int i = 0; i < 20'000; ++i)
    nested += ", x";
  nested += std::string(90, ']') + "\n";
  EXPECT_EQ(LoadError(nested),
            "While parsing config: line 1: anchors and aliases copy more than 1000000 values");
}

TEST(ConfigLoad, BinaryAndHugeFilesAreRefusedOrReadWithoutHarm) {
  // Every byte value, as a file that is not text at all would have.
  std::string binary;
  for (int round = 0; round < 64; ++round) {
    // Since 7 is odd, multiplying by it modulo 256 reaches each byte value once per round; adding
    // round shifts the sequence.
    for (int byte = 0; byte < 256; ++byte)
      binary += static_cast<char>((byte * 7 + round) & 0xff);
  }
  EXPECT_TRUE(LoadError(binary).starts_with("While parsing config: line ")) << LoadError(binary);

  // Ten megabytes of pseudo-random bytes.
  std::string noise(10 << 20, '\0');
  // A fixed start gives the same bytes in each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (char& c : noise) {
    // Relies on unsigned arithmetic wrapping at 32 bits.
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(state >> 24);
  }
  EXPECT_TRUE(LoadError(noise).starts_with("While parsing config: ")) << LoadError(noise);

  // Ten megabytes of a valid file load.
  std::string large = "big:\n";
  // One item line is 35 bytes, so ten megabytes hold nearly 300,000 of them, well over the 250,000
  // asked for below.
  while (large.size() < (10u << 20))
    large += "  - some reasonably long item text\n";
  const config::ConfigTree tree = Load(large);
  ASSERT_NE(tree.ValueAt("big"), nullptr);
  EXPECT_GT(std::get<config::ConfigValue::List>(tree.ValueAt("big")->value).size(), 250'000u);
}

TEST(ConfigTree, DefaultsSitBehindTheFileAtExactlyTheirKeyPath) {
  config::ConfigTree tree = Load(R"(
asterisk:
  host: pbx
  port: ~
devices:
list: [1]
)");
  // The file has "port: ~", and a null there does not hide a default. The key's case does not
  // matter here either.
  tree.SetDefault("Asterisk.Port", config::ConfigValue{std::int64_t{5038}});
  tree.SetDefault("asterisk.host", config::ConfigValue{std::string("ignored")});
  tree.SetDefault("send-interval", config::ConfigValue{std::int64_t{30}});
  // The dots create the mappings a and a.b on the way to the value.
  tree.SetDefault("a.b.c", config::ConfigValue{std::string("deep")});
  tree.SetDefault("m", config::ConfigValue{config::ConfigValue::Map{{"B", {std::int64_t{1}}},
                                                                    {"a", {std::int64_t{2}}}}});

  EXPECT_EQ(Show(*tree.ValueAt("asterisk.host")), "text:pbx");  // the file wins
  EXPECT_EQ(Show(*tree.ValueAt("asterisk.port")), "int:5038");  // null in the file
  EXPECT_EQ(Show(*tree.ValueAt("SEND-INTERVAL")), "int:30");    // absent from the file
  EXPECT_EQ(Show(*tree.ValueAt("a")), "{b: {c: text:deep}}");   // intermediate mappings
  EXPECT_EQ(tree.ValueAt("port"), nullptr);                     // no other path
  // A path cannot go on below a text value, and in the next check a list item cannot be reached by
  // its index.
  EXPECT_EQ(tree.ValueAt("asterisk.host.more"), nullptr);
  EXPECT_EQ(tree.ValueAt("list.0"), nullptr);

  // Set through its default alone, since the file's value is null. The key "devices" below is null
  // too but has no default, so it is not set.
  EXPECT_TRUE(tree.IsSet("asterisk.port"));
  EXPECT_TRUE(tree.IsSet("asterisk"));
  EXPECT_FALSE(tree.IsSet("devices"));  // present, but null
  EXPECT_FALSE(tree.IsSet("missing"));
}

TEST(ConfigTree, SubTreeOnlyOfMappings) {
  config::ConfigTree tree = Load(R"(
asterisk:
  Host: pbx
empty:
list: [a]
scalar: 1
)");
  tree.SetDefault("asterisk.port", config::ConfigValue{std::int64_t{5038}});
  tree.SetDefault("fromdefaults.x", config::ConfigValue{std::int64_t{1}});

  // The result is optional: a null, a list, a scalar and a missing key give no sub-tree, as the
  // checks below show.
  const auto sub = tree.Sub("ASTERISK");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(Show(*sub->ValueAt("host")), "text:pbx");
  EXPECT_EQ(sub->ValueAt("port"), nullptr);  // the sub-tree starts without defaults
  EXPECT_TRUE(sub->Defaults().empty());

  EXPECT_FALSE(tree.Sub("empty").has_value());
  EXPECT_FALSE(tree.Sub("list").has_value());
  EXPECT_FALSE(tree.Sub("scalar").has_value());
  EXPECT_FALSE(tree.Sub("missing").has_value());
  // The file has no such key, so the mapping built from the default becomes the sub-tree's own
  // values.
  ASSERT_TRUE(tree.Sub("fromdefaults").has_value());
  EXPECT_EQ(Show(*tree.Sub("fromdefaults")->ValueAt("x")), "int:1");
}

TEST(ConfigTree, ReadIntNeverFails) {
  const config::ConfigTree tree = Load(R"(
int: 42
neg: -7
float: 3.9
negfloat: -3.9
hugefloat: 1e30
yes: true
no: false
hex: "0x1F"
oct: "017"
bin: "0b11"
under: "1_000"
signed: "-12"
junk: "12abc"
decimal: "1.5"
empty: ""
list: [1]
map: {a: 1}
overflow: "99999999999999999999"
)");
  // Floats are cut towards zero, and 1e30, too large for 64 bits, gives 0. Quoted text follows the
  // same prefixes as plain numbers: "017" is 8 + 7 = 15. The whole text must be a number, so
  // "12abc" gives 0 rather than 12. A missing key, a list or a mapping gives 0 as well, so IsSet
  // is needed to tell them from a real zero.
  const std::map<std::string, std::int64_t> expected = {
      {"int", 42},     {"neg", -7},     {"float", 3},    {"negfloat", -3}, {"hugefloat", 0},
      {"yes", 1},      {"no", 0},       {"hex", 31},     {"oct", 15},      {"bin", 3},
      {"under", 1000}, {"signed", -12}, {"junk", 0},     {"decimal", 0},   {"empty", 0},
      {"list", 0},     {"map", 0},      {"overflow", 0}, {"missing", 0},
  };
  for (const auto& [key, value] : expected)
    EXPECT_EQ(tree.ReadInt(key), value) << key;
}

TEST(ConfigTree, ReadDurationNeverFails) {
  const config::ConfigTree tree = Load(R"(
int: 30
float: 1.9
text: "30"
seconds: 30s
mixed: 1m30s
fraction: 1.5h
millis: 300ms
micro: 2us
micro2: "2µs"
nanos: 7ns
negative: -1m
zero: "0"
spaces: "1m 30s"
abc: abc
unit: 5x
nounit: "1m30"
bool: true
empty: ""
list: [1s]
overflow: 10000000h
)");
  // A number without a unit counts nanoseconds: 30 is 30ns, not 30 seconds. Text may join several
  // parts, but without spaces, and "1m30" fails because its last number has no unit. 10000000h
  // would be 3.6e19 nanoseconds, beyond the 64-bit limit of about 9.2e18, and so gives 0.
  const std::map<std::string, std::chrono::nanoseconds> expected = {
      {"int", 30ns},       {"float", 1ns},    {"text", 30ns},  {"seconds", 30s}, {"mixed", 90s},
      {"fraction", 90min}, {"millis", 300ms}, {"micro", 2us},  {"micro2", 2us},  {"nanos", 7ns},
      {"negative", -60s},  {"zero", 0ns},     {"spaces", 0ns}, {"abc", 0ns},     {"unit", 0ns},
      {"nounit", 0ns},     {"bool", 0ns},     {"empty", 0ns},  {"list", 0ns},    {"overflow", 0ns},
      {"missing", 0ns},
  };
  for (const auto& [key, value] : expected) {
    // Compares plain counts, which a failed check can print as numbers.
    EXPECT_EQ(tree.ReadDuration(key).count(), value.count()) << key;
  }
}

// The starting text "keep-b" shows when decoding left B alone, as with the second item of
// "records: [{b: x, c: 1}, {c: \"2\"}]".
struct Inner {
  std::string B = "keep-b";
  std::int64_t C = 0;
  // Pairs a key with a pointer to its member. The key may differ from the member's name, and it is
  // the key that files and messages use.
  static auto ConfigFields() {
    return std::tuple{config::ConfigField{"b", &Inner::B}, config::ConfigField{"c", &Inner::C}};
  }
};

// One field for each kind of target that decoding is tested on. Several start with unusual values,
// such as "keep", -1 and 5ns, so that a field wrongly reset to empty or zero shows up.
struct Sample {
  std::string Text = "keep";
  std::int64_t Int = -1;
  bool Flag = false;
  std::vector<std::string> Items = {"old"};
  std::chrono::nanoseconds Wait{5};
  double Ratio = 0;
  // The narrow type gives the range check something to refuse: 255 fits, 300 does not.
  std::uint8_t Small = 0;
  // Takes a mapping with free keys, so the search for unknown keys reports nothing inside it. The
  // same holds for Any.
  config::ConfigValue::Map Extra;
  config::ConfigValue Any;
  Inner Nested;
  std::vector<Inner> Records;
  static auto ConfigFields() {
    return std::tuple{
        config::ConfigField{"text", &Sample::Text},
        config::ConfigField{"int", &Sample::Int},
        config::ConfigField{"flag", &Sample::Flag},
        config::ConfigField{"items", &Sample::Items},
        config::ConfigField{"wait", &Sample::Wait},
        config::ConfigField{"ratio", &Sample::Ratio},
        config::ConfigField{"small", &Sample::Small},
        config::ConfigField{"extra", &Sample::Extra},
        config::ConfigField{"any", &Sample::Any},
        config::ConfigField{"nested", &Sample::Nested},
        config::ConfigField{"records", &Sample::Records},
    };
  }
};

// The keys are the same as in Sample::ConfigFields, so a test case can name one field and compare
// the rest as a whole.
std::map<std::string, std::string> Fields(const Sample& s) {
  std::string items;
  // The brackets make empty items visible: "a,b,,c" gives "<a><b><><c>", whereas an empty list
  // gives an empty string.
  for (const auto& item : s.Items)
    items += "<" + item + ">";
  std::string records;
  for (const auto& r : s.Records)
    records += "<" + r.B + "," + std::to_string(r.C) + ">";
  return {
      {"text", s.Text},
      {"int", std::to_string(s.Int)},
      {"flag", s.Flag ? "true" : "false"},
      {"items", items},
      {"wait", std::to_string(s.Wait.count())},
      {"ratio", fmt::format("{}", s.Ratio)},
      {"small", std::to_string(s.Small)},
      {"extra", Show(config::ConfigValue{s.Extra})},
      {"any", Show(s.Any)},
      {"nested", s.Nested.B + "," + std::to_string(s.Nested.C)},
      {"records", records},
  };
}

TEST(ConfigDecode, LenientConversions) {
  struct Case {
    const char* yaml;
    const char* field;
    const char* decoded;
  };
  // Booleans become "1" or "0" as text. Text for a list is split at commas, keeping empty items,
  // though an empty text gives an empty list. A single value or mapping stands for a list of one.
  // Numbers are cut towards zero for integers and durations, and a non-zero number is true for a
  // boolean. Null leaves the field as it was. Quoted integers follow the prefixes too, so "010" is
  // 8.
  const Case cases[] = {
      {"text: 5038", "text", "5038"},
      {"text: -12", "text", "-12"},
      {"text: true", "text", "1"},
      {"text: off", "text", "0"},
      {"text: 1.5", "text", "1.5"},
      {"text: 0.1", "text", "0.1"},
      // A number keeps the text it was written as, where its reading differs from it.
      {"text: 1e20", "text", "1e20"},
      {"text: 1.25e-5", "text", "1.25e-5"},
      {"text: 0101", "text", "0101"},
      {"text: +4930", "text", "+4930"},
      {"text: 0x1F", "text", "0x1F"},
      {"text: 1_000", "text", "1_000"},
      {"text: 1.50", "text", "1.50"},
      {"text: \"x y\"", "text", "x y"},
      {"text: ~", "text", "keep"},
      {"int: \"12\"", "int", "12"},
      {"int: \"0x10\"", "int", "16"},
      {"int: \"010\"", "int", "8"},
      {"int: \"\"", "int", "0"},
      {"int: 3.9", "int", "3"},
      {"int: -3.9", "int", "-3"},
      {"int: true", "int", "1"},
      {"int: no", "int", "0"},
      {"flag: 1", "flag", "true"},
      {"flag: 0", "flag", "false"},
      {"flag: 2.5", "flag", "true"},
      {"flag: \"t\"", "flag", "true"},
      {"flag: \"True\"", "flag", "true"},
      {"flag: \"\"", "flag", "false"},
      {"flag: yes", "flag", "true"},
      {"items: [a, 8, true]", "items", "<a><8><1>"},
      {"items: a,b,,c", "items", "<a><b><><c>"},
      {"items: single", "items", "<single>"},
      {"items: 7", "items", "<7>"},
      {"items: \"\"", "items", ""},
      {"items: []", "items", ""},
      {"wait: 1m30s", "wait", "90000000000"},
      {"wait: 30", "wait", "30"},
      {"wait: \"30\"", "wait", "30"},
      {"wait: 2.7", "wait", "2"},
      {"ratio: 2", "ratio", "2"},
      {"ratio: \"2.5\"", "ratio", "2.5"},
      {"ratio: true", "ratio", "1"},
      {"small: 255", "small", "255"},
      {"extra: {A: 1, b: [x]}", "extra", "{a: int:1, b: [text:x]}"},
      {"any: [1, {K: v}]", "any", "[int:1, {K: text:v}]"},
      {"nested: {B: x}", "nested", "x,0"},
      {"records: [{b: x, c: 1}, {c: \"2\"}]", "records", "<x,1><keep-b,2>"},
      {"records: {b: solo}", "records", "<solo,0>"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that the comparison with an unchanged Sample below holds.
    Sample sample;
    const auto error = Load(c.yaml).Decode(sample);
    EXPECT_FALSE(error.has_value()) << c.yaml << ": " << (error ? error->Text() : "");
    EXPECT_EQ(Fields(sample)[c.field], c.decoded) << c.yaml;
    // Nothing but the named field changes.
    auto changed = Fields(sample);
    // With the named field removed from both maps, what remains must equal a Sample that was not
    // decoded at all.
    auto untouched = Fields(Sample{});
    changed.erase(c.field);
    untouched.erase(c.field);
    EXPECT_EQ(changed, untouched) << c.yaml;
  }
}

TEST(ConfigDecode, ProblemsAreCollectedSortedAndNamed) {
  Sample sample;
  const auto error = Load(R"(
text: {a: 1}
int: abc
flag: maybe
small: 300
wait: soon
nested: {c: [1]}
records: [{c: 1}, {c: x}, 5]
ratio: 7.5
)")
                         .Decode(sample);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(),
            "8 error(s) decoding:\n\n"
            "* line 2: 'text' expected text, got a mapping\n"
            "* line 3: 'int' cannot parse \"abc\" as an integer\n"
            "* line 4: 'flag' cannot parse \"maybe\" as a boolean\n"
            "* line 5: 'small' 300 is out of range\n"
            "* line 6: 'wait' cannot parse \"soon\" as a duration\n"
            "* line 7: 'nested.c' expected an integer, got a list\n"
            "* line 8: 'records[1].c' cannot parse \"x\" as an integer\n"
            "* line 8: 'records[2]' expected a mapping, got an integer");
  // The fields that could be decoded were.
  EXPECT_EQ(sample.Ratio, 7.5);
}

TEST(ConfigDecode, OneProblem) {
  Sample sample;
  const auto error = Load("int: abc\n").Decode(sample);
  ASSERT_TRUE(error.has_value());
  // The heading keeps its form for a single problem, and the text ends without a line end.
  EXPECT_EQ(error->Text(),
            "1 error(s) decoding:\n\n* line 1: 'int' cannot parse \"abc\" as an integer");
}

// A problem of a file names the file and the line; a default, from no file, neither.
TEST(ConfigDecode, ProblemsNameTheFileAndLine) {
  // The second argument is a name for messages; the YAML itself is the first.
  auto tree = config::ConfigTree::FromYaml("text: x\nint: abc\n", "/etc/site/config.yml");
  ASSERT_TRUE(tree.has_value());
  tree->SetDefault("flag", config::ConfigValue{std::string("maybe")});
  Sample sample;
  const auto error = tree->Decode(sample);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(),
            "2 error(s) decoding:\n\n"
            "* 'flag' cannot parse \"maybe\" as a boolean\n"
            "* /etc/site/config.yml:2: 'int' cannot parse \"abc\" as an integer");
  // Parse errors name the file as well, ahead of the line.
  EXPECT_EQ(config::ConfigTree::FromYaml("a: [1\n", "/etc/site/config.yml").error().Text(),
            "While parsing config: /etc/site/config.yml: line 2, column 1: end of sequence flow "
            "not found");
}

// Keys that no record declares, with the declared key meant where one is close.
TEST(ConfigKeys, UnknownKeysAreFoundWithTheKeyMeant) {
  struct Case {
    const char* yaml;
    std::vector<std::string> unknown;  // "path line meant"
  };
  // A key inside a list item is reported as written, "B_", because such keys are not folded, and
  // the suggested path carries the same index. In the first case "free" and "k" are accepted
  // because they lie under the free-form fields extra and any.
  const Case cases[] = {
      {"text: a\nNested: {B: x}\nrecords: [{b: 1}]\nextra: {free: 1}\nany: {k: [v]}\n", {}},
      {"txet: a\n", {"txet 1 text"}},
      {"text: a\nflags: true\n", {"flags 2 flag"}},
      {"nested:\n  b: x\n  cc: 1\n", {"nested.cc 3 nested.c"}},
      {"records:\n  - b: 1\n  - B_: 2\n    zzz: 3\n",
       {"records[1].B_ 3 records[1].b", "records[1].zzz 4 "}},
      {"colour: blue\n", {"colour 1 "}},
      // A key under a scalar is the scalar's problem, not a second one.
      {"text: {a: 1}\n", {}},
  };
  // Needs no Sample object: the keys come from the static ConfigFields.
  const auto schema = config::KeysOf<Sample>();
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& unknown : config::FindUnknownKeys(Load(c.yaml).Values(), schema)) {
      // An unknown key without a close match leaves meant empty, hence the trailing space in
      // "colour 1 ".
      found.push_back(fmt::format("{} {} {}", unknown.path, unknown.line, unknown.meant));
    }
    EXPECT_EQ(found, c.unknown) << c.yaml;
  }
}

TEST(ConfigKeys, ClosestKeyIsALikelyMisspelling) {
  config::KeySchema schema;
  schema.record = true;
  // Naming a key with operator[] is enough to create it with an empty schema.
  for (const char* key : {"send-interval", "password", "phone-number", "url", "name", "key"})
    schema.keys[key];
  // Swapped letters, a letter too many or too few, and "_" for "-" still find the key, whatever
  // its case. "interval" lacks the five characters of "send-", which is too far from
  // "send-interval".
  const std::pair<const char*, const char*> cases[] = {
      {"send-intervall", "send-interval"},
      {"pasword", "password"},
      {"passwrod", "password"},
      {"phone_number", "phone-number"},
      {"Phone_Number", "phone-number"},
      {"uri", "url"},
      {"names", "name"},
      {"keys", "key"},
      {"ur", "url"},
      {"type", ""},
      {"interval", ""},
      {"ab", ""},
  };
  for (const auto& [key, meant] : cases) {
    // No match is written as an empty string in the table.
    EXPECT_EQ(config::ClosestKey(key, schema).value_or(""), meant) << key;
  }
}

TEST(ConfigDecode, DefaultsFillExactlyTheirFieldOfASubTree) {
  const config::ConfigTree tree = Load(R"(
section:
  text: from-file
  nested:
    b: file-b
)");
  // A copy of its own, so the defaults set below do not touch the tree it came from.
  config::ConfigTree sub = *tree.Sub("section");
  sub.SetDefault("int", config::ConfigValue{std::int64_t{5038}});
  sub.SetDefault("text", config::ConfigValue{std::string("default-text")});
  sub.SetDefault("nested.c", config::ConfigValue{std::int64_t{9}});
  Sample sample;
  ASSERT_FALSE(sub.Decode(sample).has_value());
  auto fields = Fields(sample);
  EXPECT_EQ(fields["int"], "5038");
  EXPECT_EQ(fields["text"], "from-file");
  // The mapping is merged key by key: b comes from the file and c from the default, which a
  // mapping present in the file does not hide.
  EXPECT_EQ(fields["nested"], "file-b,9");
  // These three were checked above; what is left must equal an untouched Sample, so no default
  // reached another field.
  fields.erase("int");
  fields.erase("text");
  fields.erase("nested");
  auto untouched = Fields(Sample{});
  untouched.erase("int");
  untouched.erase("text");
  untouched.erase("nested");
  EXPECT_EQ(fields, untouched);
}

// Its key "phone-number" cannot be spelled like the member, so a match has to come from
// ConfigFields.
struct Device {
  std::string PhoneNumber;
  std::string Name;
  static auto ConfigFields() {
    return std::tuple{config::ConfigField{"phone-number", &Device::PhoneNumber},
                      config::ConfigField{"name", &Device::Name}};
  }
};

TEST(ConfigDecode, KeyIntoListOfRecordsMatchesKeysWithoutRegardToCasePreferringExact) {
  const config::ConfigTree tree = Load(R"(
Devices:
  - Phone-Number: 100
    NAME: Front desk
  - phone-number: "200"
    Phone-Number: "999"
  - PHONE-NUMBER: 300
)");
  // The stale record must vanish: decoding replaces the list rather than adding to it, so the size
  // below is 3, not 4.
  std::vector<Device> devices = {{"stale", "stale"}};
  ASSERT_FALSE(tree.DecodeKey("devices", devices).has_value());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].PhoneNumber, "100");
  EXPECT_EQ(devices[0].Name, "Front desk");
  // The second item has both spellings, and the one that equals the declared key wins over
  // "Phone-Number" with "999".
  EXPECT_EQ(devices[1].PhoneNumber, "200");
  EXPECT_EQ(devices[1].Name, "");  // a new record for every item
  EXPECT_EQ(devices[2].PhoneNumber, "300");

  std::vector<Device> untouched = {{"a", "b"}};
  // A missing key is not an error, and the target keeps what it had.
  ASSERT_FALSE(tree.DecodeKey("missing", untouched).has_value());
  EXPECT_EQ(untouched[0].PhoneNumber, "a");

  Device one;
  // A single mapping can stand for a list of records, but a list does not stand for a single
  // record.
  const auto error = Load("d: [1, 2]\n").DecodeKey("d", one);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(), "1 error(s) decoding:\n\n* line 1: 'd' expected a mapping, got a list");
}

}  // namespace
}  // namespace telquist::core
