/*
 * Turns AMQP field tables, arrays and single values from wire bytes into FieldValue variants and
 * back. A read finds the type letter's position in kFieldTypeLetters and calls the function at the
 * same position in kReaders; a write goes from the variant's index to the letter, so both
 * directions rest on the order of the alternatives. Tables and arrays recurse through
 * ReadFieldValue and WriteFieldValue. Reading limits its own depth, but writing does not, so
 * CheckFieldTable must have accepted a table before WriteFieldTable gets it.
 */
#include "amqp/field_table.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace telquist::amqp {
namespace {

// Depends on the template parameter so that the static_assert fires only when an unhandled type
// reaches the final else.
template <class>
inline constexpr bool kAlwaysFalse = false;

// Reads the bytes after the type letter for one alternative. `out` is assigned only once the whole
// value has been read, so a failed read leaves it as it was.
template <class T>
bool ReadAs(Reader& in, FieldValue& out, int depth) {
  T value{};
  bool ok = false;
  if constexpr (std::is_same_v<T, std::monostate>) {
    ok = true;
  } else if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t octet = 0;
    ok = in.Octet(octet);
    value = octet != 0;
  } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
    std::uint8_t octet = 0;
    ok = in.Octet(octet);
    value = static_cast<T>(octet);
  } else if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>) {
    std::uint16_t raw = 0;
    ok = in.Short(raw);
    // The cast keeps the bit pattern: raw 0xFFFE becomes -2 as an int16 and stays 65534 as a
    // uint16.
    value = static_cast<T>(raw);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) {
    std::uint32_t raw = 0;
    ok = in.Long(raw);
    value = static_cast<T>(raw);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    std::uint64_t raw = 0;
    ok = in.LongLong(raw);
    value = static_cast<T>(raw);
  } else if constexpr (std::is_same_v<T, float>) {
    std::uint32_t raw = 0;
    ok = in.Long(raw);
    // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0f, not
    // 1065353216.0f.
    value = std::bit_cast<float>(raw);
  } else if constexpr (std::is_same_v<T, double>) {
    std::uint64_t raw = 0;
    ok = in.LongLong(raw);
    value = std::bit_cast<double>(raw);
  } else if constexpr (std::is_same_v<T, Decimal>) {
    ok = in.Octet(value.scale) && in.Long(value.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ok = in.LongString(value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    ok = in.LongString(value.data);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    ok = in.LongLong(value.seconds);
  } else if constexpr (std::is_same_v<T, FieldArray>) {
    // Only containers add a level; scalars are read at the depth of the table or array that holds
    // them.
    ok = ReadFieldArray(in, value, depth + 1);
  } else if constexpr (std::is_same_v<T, FieldTable>) {
    ok = ReadFieldTable(in, value, depth + 1);
  } else {
    static_assert(kAlwaysFalse<T>, "every alternative needs a reader");
  }
  if (ok) out.value = std::move(value);
  return ok;
}

using ValueReader = bool (*)(Reader&, FieldValue&, int);

template <std::size_t... I>
constexpr std::array<ValueReader, sizeof...(I)> MakeReaders(std::index_sequence<I...>) {
  // The expansion follows the variant's order, which is also that of kFieldTypeLetters: index 12
  // is std::string here and 'S' there.
  return {&ReadAs<std::variant_alternative_t<I, FieldValue::Value>>...};
}
constexpr auto kReaders =
    MakeReaders(std::make_index_sequence<std::variant_size_v<FieldValue::Value>>{});

// The bytes of a table or array: its 32-bit length, then exactly that many bytes.
bool TakeSized(Reader& in, int depth, std::span<const std::uint8_t>& body) {
  // Checked before the length is read. The outermost container has depth 0, so depth 64 is still
  // accepted and 65 is refused.
  if (depth > kMaxFieldDepth) return in.Fail(DecodeFault::kTooDeep);
  std::uint32_t size = 0;
  return in.Long(size) && in.Take(size, body);
}

// Copies a fault from the reader of a container's body to the reader the caller holds, which would
// otherwise show no sign that the body was bad.
bool Propagate(Reader& outer, const Reader& inner) {
  if (inner.Fault() == DecodeFault::kNone) return true;
  return outer.Fail(inner.Fault());
}

// Declared ahead because CheckTable and CheckValue call each other.
std::optional<std::string> CheckValue(const FieldValue& value, int depth);

// Returns the first problem found, going depth first through the entries, and counts levels the
// way the readers do.
std::optional<std::string> CheckTable(const FieldTable& table, int depth) {
  if (depth > kMaxFieldDepth) return "field tables nested too deep";
  for (const auto& [key, value] : table) {
    // A short string carries its length in one octet, so 255 bytes still fit and 256 do not.
    if (key.size() > 0xFF) return "field table key longer than 255 bytes";
    if (auto problem = CheckValue(value, depth)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> CheckValue(const FieldValue& value, int depth) {
  if (const auto* table = std::get_if<FieldTable>(&value.value))
    return CheckTable(*table, depth + 1);
  if (const auto* array = std::get_if<FieldArray>(&value.value)) {
    // A nested table is tested on entry to CheckTable; an array has no such function, so its level
    // is tested here.
    if (depth + 1 > kMaxFieldDepth) return "field tables nested too deep";
    for (const auto& item : *array) {
      if (auto problem = CheckValue(item, depth + 1)) return problem;
    }
  }
  return std::nullopt;
}

}  // namespace

bool ReadFieldValue(Reader& in, FieldValue& out, int depth) {
  std::uint8_t letter = 0;
  if (!in.Octet(letter)) return false;
  for (std::size_t i = 0; i < kFieldTypeLetters.size(); ++i) {
    if (kFieldTypeLetters[i] == static_cast<char>(letter)) return kReaders[i](in, out, depth);
  }
  // Without a known letter the length of the value is unknown too, so the entries after it cannot
  // be found.
  return in.Fail(DecodeFault::kUnknownFieldType);
}

// Entries are read from a second reader that sees only the table's own bytes, so a bad length
// inside cannot reach into what follows. After a failure `out` may hold the entries read before
// it.
bool ReadFieldTable(Reader& in, FieldTable& out, int depth) {
  std::span<const std::uint8_t> body;
  if (!TakeSized(in, depth, body)) return false;
  Reader inner(body);
  out.clear();
  while (inner.Remaining() > 0) {
    std::string key;
    FieldValue value;
    // The loop ends on a bad entry with the fault kept in `inner`; Propagate turns it into the
    // result.
    if (!inner.ShortString(key) || !ReadFieldValue(inner, value, depth)) break;
    // When a key occurs twice, the later entry wins.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return Propagate(in, inner);
}

bool ReadFieldArray(Reader& in, FieldArray& out, int depth) {
  std::span<const std::uint8_t> body;
  if (!TakeSized(in, depth, body)) return false;
  Reader inner(body);
  out.clear();
  while (inner.Remaining() > 0) {
    FieldValue value;
    if (!ReadFieldValue(inner, value, depth)) break;
    out.push_back(std::move(value));
  }
  return Propagate(in, inner);
}

std::optional<std::string> CheckFieldTable(const FieldTable& table) {
  return CheckTable(table, 0);
}

// BeginLength holds the place for the byte length and EndLength fills it in once the entries are
// written. Entries go out in the map's key order, whatever order they were inserted in.
void WriteFieldTable(Writer& out, const FieldTable& table) {
  const std::size_t at = out.BeginLength();
  for (const auto& [key, value] : table) {
    out.ShortString(key);
    WriteFieldValue(out, value);
  }
  out.EndLength(at);
}

void WriteFieldValue(Writer& out, const FieldValue& value) {
  out.Octet(static_cast<std::uint8_t>(kFieldTypeLetters[value.value.index()]));
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A void value is its type letter alone, so nothing follows.
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          out.Octet(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          out.Octet(static_cast<std::uint8_t>(v));
        } else if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>) {
          out.Short(static_cast<std::uint16_t>(v));
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) {
          out.Long(static_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.LongLong(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, float>) {
          out.Long(std::bit_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          out.LongLong(std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, Decimal>) {
          out.Octet(v.scale);
          out.Long(v.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.LongString(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out.LongString(v.data);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out.LongLong(v.seconds);
        } else if constexpr (std::is_same_v<T, FieldArray>) {
          const std::size_t at = out.BeginLength();
          for (const auto& item : v)
            WriteFieldValue(out, item);
          out.EndLength(at);
        } else if constexpr (std::is_same_v<T, FieldTable>) {
          WriteFieldTable(out, v);
        } else {
          static_assert(kAlwaysFalse<T>, "every alternative needs a writer");
        }
      },
      value.value);
}

}  // namespace telquist::amqp
