#include "amqp/field_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bytes.hpp"

namespace telquist::amqp {
namespace {

using test::Bytes;

struct ValueCase {
  const char* name;
  Bytes wire;  // type letter and value, as RabbitMQ writes them
  FieldValue value;
};

std::vector<ValueCase> EveryType() {
  return {
      {"void", Bytes{'V'}, FieldValue{}},
      {"true", Bytes{'t', 1}, true},
      {"false", Bytes{'t', 0}, false},
      {"int8", Bytes{'b', 0xFE}, std::int8_t{-2}},
      {"uint8", Bytes{'B', 0xFE}, std::uint8_t{254}},
      {"int16", Bytes{'s', 0xFF, 0x38}, std::int16_t{-200}},
      {"uint16", Bytes{'u', 0xFF, 0x38}, std::uint16_t{65336}},
      {"int32", Bytes{'I', 0xFF, 0xFF, 0xFF, 0xFE}, std::int32_t{-2}},
      {"uint32", Bytes{'i', 0xFF, 0xFF, 0xFF, 0xFE}, std::uint32_t{4294967294u}},
      {"int64", Bytes{'l', 0x80, 0, 0, 0, 0, 0, 0, 1},
       std::numeric_limits<std::int64_t>::min() + 1},
      {"float", Bytes{'f', 0x3F, 0xC0, 0, 0}, 1.5f},
      {"double", Bytes{'d', 0xC0, 0x04, 0, 0, 0, 0, 0, 0}, -2.5},
      {"decimal", Bytes{'D', 2, 0, 0, 0x30, 0x39}, Decimal{2, 12345}},
      {"long string", Bytes{'S', 0, 0, 0, 3}.Add("abc"), std::string("abc")},
      {"bytes", Bytes{'x', 0, 0, 0, 2, 0, 0xFF}, amqp::Bytes{std::string("\0\xff", 2)}},
      {"timestamp", Bytes{'T', 0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00}, Timestamp{1700000000}},
      {"array", Bytes{'A'}.Sized(Bytes{'I', 0, 0, 0, 7, 'S', 0, 0, 0, 1}.Add("z")),
       FieldArray{std::int32_t{7}, std::string("z")}},
      {"empty array", Bytes{'A', 0, 0, 0, 0}, FieldArray{}},
      {"table", Bytes{'F'}.Sized(Bytes{1}.Add("k").Add(Bytes{'t', 1})), FieldTable{{"k", true}}},
  };
}

TEST(FieldValue, ReadsAndWritesEveryRabbitMqType) {
  for (const auto& c : EveryType()) {
    Reader in(c.wire.Span());
    FieldValue read;
    ASSERT_TRUE(ReadFieldValue(in, read)) << c.name << ": " << DescribeFault(in.Fault());
    EXPECT_EQ(in.Remaining(), 0u) << c.name;
    EXPECT_EQ(read, c.value) << c.name;

    std::string written;
    Writer out(written);
    WriteFieldValue(out, c.value);
    EXPECT_TRUE(out.Ok());
    EXPECT_EQ(written, c.wire.Text()) << c.name;
  }
}

TEST(FieldTable, ReadsATableOfEveryTypeAndWritesItBack) {
  FieldTable table;
  Bytes entries;
  for (const auto& c : EveryType()) {
    table.emplace(c.name, c.value);
  }
  // std::map keeps keys sorted; write the expected entries in that order.
  for (const auto& [key, value] : table) {
    for (const auto& c : EveryType()) {
      if (c.name == key) entries.Add({int(key.size())}).Add(key).Add(c.wire);
    }
  }
  const Bytes wire = Bytes{}.Sized(entries);

  Reader in(wire.Span());
  FieldTable read;
  ASSERT_TRUE(ReadFieldTable(in, read));
  EXPECT_EQ(read, table);

  std::string written;
  Writer out(written);
  WriteFieldTable(out, table);
  EXPECT_EQ(written, wire.Text());
}

TEST(FieldTable, NanSurvivesARoundTrip) {
  std::string written;
  Writer out(written);
  WriteFieldTable(out, FieldTable{{"n", std::numeric_limits<double>::quiet_NaN()}});
  Reader in(test::AsBytes(written));
  FieldTable read;
  ASSERT_TRUE(ReadFieldTable(in, read));
  EXPECT_TRUE(std::isnan(std::get<double>(read.at("n").value)));
}

TEST(FieldTable, RefusesBadInputWithoutReadingPastIt) {
  struct BadCase {
    const char* name;
    Bytes wire;
    DecodeFault fault;
  };
  const BadCase cases[] = {
      {"unknown type letter", Bytes{0, 0, 0, 3, 1, 'k', 'Z'}, DecodeFault::kUnknownFieldType},
      {"protocol-text short string letter is not RabbitMQ's", Bytes{0, 0, 0, 4, 1, 'k', 'L', 0},
       DecodeFault::kUnknownFieldType},
      {"table length past the input", Bytes{0, 0, 0, 9, 1, 'k', 't', 1}, DecodeFault::kTruncated},
      {"string length past the table", Bytes{0, 0, 0, 8, 1, 'k', 'S', 0, 0, 0, 9, 'a'},
       DecodeFault::kTruncated},
      {"key length past the table", Bytes{0, 0, 0, 2, 5, 'k'}, DecodeFault::kTruncated},
      {"value cut by the table length", Bytes{0, 0, 0, 4, 1, 'k', 'I', 0, 0, 0, 0},
       DecodeFault::kTruncated},
      {"huge length", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}, DecodeFault::kTruncated},
  };
  for (const auto& c : cases) {
    Reader in(c.wire.Span());
    FieldTable table;
    EXPECT_FALSE(ReadFieldTable(in, table)) << c.name;
    EXPECT_EQ(in.Fault(), c.fault) << c.name;
  }
}

TEST(FieldTable, EveryTruncationIsAFaultNeverACrash) {
  std::string written;
  Writer out(written);
  FieldTable table;
  for (const auto& c : EveryType())
    table.emplace(c.name, c.value);
  table.emplace("nested", FieldTable{{"inner", FieldArray{table.at("table"), table.at("array")}}});
  WriteFieldTable(out, table);
  for (std::size_t size = 0; size < written.size(); ++size) {
    Reader in(test::AsBytes(written).first(size));
    FieldTable read;
    EXPECT_FALSE(ReadFieldTable(in, read)) << size;
    EXPECT_EQ(in.Fault(), DecodeFault::kTruncated) << size;
  }
}

TEST(FieldTable, NestingIsBounded) {
  FieldValue deep = FieldTable{};
  for (int i = 0; i < kMaxFieldDepth + 2; ++i)
    deep = FieldTable{{"d", std::move(deep)}};
  const FieldTable table{{"d", deep}};
  EXPECT_EQ(CheckFieldTable(table), "field tables nested too deep");

  std::string written;
  Writer out(written);
  WriteFieldTable(out, table);
  Reader in(test::AsBytes(written));
  FieldTable read;
  EXPECT_FALSE(ReadFieldTable(in, read));
  EXPECT_EQ(in.Fault(), DecodeFault::kTooDeep);
}

TEST(FieldTable, CheckRefusesKeysTooLongForTheWire) {
  EXPECT_EQ(CheckFieldTable({{std::string(255, 'k'), true}}), std::nullopt);
  EXPECT_EQ(CheckFieldTable({{"a", FieldArray{FieldTable{{std::string(256, 'k'), 1}}}}}),
            "field table key longer than 255 bytes");
}

}  // namespace
}  // namespace telquist::amqp
