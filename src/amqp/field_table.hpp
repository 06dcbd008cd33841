#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "amqp/field_value.hpp"
#include "amqp/wire.hpp"

namespace telquist::amqp {

// RabbitMQ's type letter of each FieldValue alternative, in the variant's order. This one table
// serves reading and writing; RabbitMQ's letters differ from the protocol text's ('s' is a signed
// 16-bit integer there, not a short string; 'b' is signed, 'B' unsigned).
inline constexpr std::array<char, std::variant_size_v<FieldValue::Value>> kFieldTypeLetters = {
    'V', 't', 'b', 'B', 's', 'u', 'I', 'i', 'l', 'f', 'd', 'D', 'S', 'x', 'T', 'A', 'F'};

// Tables and arrays nest at most this deep; deeper input is refused rather than recursed into.
inline constexpr int kMaxFieldDepth = 64;

// A field table: a 32-bit byte length, then (short-string key, type letter, value) entries.
bool ReadFieldTable(Reader& in, FieldTable& out, int depth = 0);
bool ReadFieldArray(Reader& in, FieldArray& out, int depth = 0);
bool ReadFieldValue(Reader& in, FieldValue& out, int depth = 0);

// Why `table` cannot be sent (a key longer than 255 bytes, nesting beyond kMaxFieldDepth), or
// nothing. Callers check before any byte of the call is written.
std::optional<std::string> CheckFieldTable(const FieldTable& table);

void WriteFieldTable(Writer& out, const FieldTable& table);
void WriteFieldValue(Writer& out, const FieldValue& value);

}  // namespace telquist::amqp
