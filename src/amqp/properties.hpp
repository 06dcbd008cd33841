/*
 * Carries a message's content properties as plain values, keeping an absent property distinct from
 * one present with an empty string or a zero.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "amqp/field_value.hpp"

namespace telquist::amqp {

// The basic class content properties (AMQP 0-9-1 basic content header); absent ones are empty.
struct BasicProperties {
  std::optional<std::string> contentType;
  std::optional<std::string> contentEncoding;
  std::optional<FieldTable> headers;
  std::optional<std::uint8_t> deliveryMode;
  std::optional<std::uint8_t> priority;
  std::optional<std::string> correlationId;
  std::optional<std::string> replyTo;
  std::optional<std::string> expiration;
  std::optional<std::string> messageId;
  std::optional<Timestamp> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> userId;
  std::optional<std::string> appId;
  std::optional<std::string> clusterId;

  // Compares member by member, so an absent priority and a priority of 0 are unequal, as are
  // absent and empty headers.
  friend bool operator==(const BasicProperties&, const BasicProperties&) = default;
};

}  // namespace telquist::amqp
