#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace telquist::amqp {

// AMQP 0-9-1 field values as RabbitMQ reads and writes them (its type letters, not the ones the
// protocol text lists where the two differ).
struct Decimal {
  std::uint8_t scale = 0;
  std::uint32_t value = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// 'T': seconds since the epoch.
struct Timestamp {
  std::uint64_t seconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// 'x': a byte array, kept apart from text ('S') so that a header sent as bytes stays bytes.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct FieldValue;
using FieldArray = std::vector<FieldValue>;
using FieldTable = std::map<std::string, FieldValue, std::less<>>;

struct FieldValue {
  // 'V' void, 't' bool, 'b' int8, 'B' uint8, 's' int16, 'u' uint16, 'I' int32, 'i' uint32,
  // 'l' int64, 'f' float, 'd' double, 'D' decimal, 'S' long string, 'x' bytes, 'T' timestamp,
  // 'A' array, 'F' table.
  using Value =
      std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                   std::int32_t, std::uint32_t, std::int64_t, float, double, Decimal, std::string,
                   Bytes, Timestamp, FieldArray, FieldTable>;
  Value value;

  FieldValue() = default;
  template <class T>
  FieldValue(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

}  // namespace telquist::amqp
