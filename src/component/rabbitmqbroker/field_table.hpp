#pragma once

#include <expected>

#include "amqp/field_value.hpp"
#include "base/error.hpp"
#include "core/config/value.hpp"

namespace telquist::rabbitmqbroker {

// Arguments from the configuration as an AMQP field table: text as "S", integers as "I" (cut to
// 32 bits), booleans as "t", floating-point numbers as "d", lists as "A" by the same rules. A
// mapping or an empty value anywhere refuses the whole table, so nothing half-formed is sent.
std::expected<amqp::FieldTable, core::Error> ToFieldTable(
    const core::config::ConfigValue::Map& arguments);

}  // namespace telquist::rabbitmqbroker
