/*
 * Turns configuration values into AMQP field values with one recursive visitor. ToFieldTable hands
 * each argument to ToFieldValue, which calls itself for list items. The first value without an
 * AMQP form ends the work: its error passes up unchanged through the nested lists, and
 * ToFieldTable drops the table built so far.
 */
#include "component/rabbitmqbroker/field_table.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace telquist::rabbitmqbroker {
namespace {

// The error is the end of a sentence, such as "holds no value", which ToFieldTable completes with
// the argument's key. An integer outside 32 bits wraps: 4294967297 becomes 1 and 2147483648
// becomes -2147483648.
std::expected<amqp::FieldValue, std::string> ToFieldValue(const core::config::ConfigValue& value) {
  return std::visit(
      [](const auto& v) -> std::expected<amqp::FieldValue, std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::unexpected(std::string("holds no value"));
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return amqp::FieldValue(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Cut to the low 32 bits, as the table type "I" holds.
          return amqp::FieldValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        } else if constexpr (std::is_same_v<T, core::config::ConfigValue::List>) {
          amqp::FieldArray items;
          items.reserve(v.size());
          // One bad item refuses the whole list, at whatever depth it sits.
          for (const core::config::ConfigValue& item : v) {
            auto converted = ToFieldValue(item);
            if (!converted) return std::unexpected(std::move(converted.error()));
            items.push_back(std::move(*converted));
          }
          return amqp::FieldValue(std::move(items));
        } else {
          return std::unexpected(std::string("holds a mapping"));
        }
      },
      value.value);
}

}  // namespace

std::expected<amqp::FieldTable, core::Error> ToFieldTable(
    const core::config::ConfigValue::Map& arguments) {
  amqp::FieldTable table;
  for (const auto& [key, value] : arguments) {
    auto converted = ToFieldValue(value);
    if (!converted) {
      return std::unexpected(
          core::Error("refused before sending: argument \"" + key + "\" " + converted.error()));
    }
    table.emplace(key, std::move(*converted));
  }
  return table;
}

}  // namespace telquist::rabbitmqbroker
