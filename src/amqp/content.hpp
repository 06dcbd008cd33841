#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "amqp/methods.hpp"
#include "amqp/properties.hpp"
#include "amqp/wire.hpp"

namespace telquist::amqp {

// A content header frame's payload (AMQP 0-9-1 4.2.6.1) for the basic class.
struct ContentHeader {
  std::uint16_t classId = 0;
  std::uint64_t bodySize = 0;
  BasicProperties properties;
};

// Reads a content header in two steps: the frame's own fields (class id, weight, body size), whose
// fault is returned, then the property flags and properties, whose fault goes to
// `propertiesFault` (the properties are then left empty). A sound frame whose properties cannot be
// read still tells how long its body is, so the content can be read to its end and refused alone.
DecodeFault DecodeContentHeader(std::span<const std::uint8_t> payload, ContentHeader& out,
                                DecodeFault& propertiesFault);
// Both steps: the first fault of either.
DecodeFault DecodeContentHeader(std::span<const std::uint8_t> payload, ContentHeader& out);
void EncodeContentHeader(Writer& out, std::uint64_t bodySize, const BasicProperties& properties);

// Why `properties` cannot be sent (a short string above 255 bytes, a header table that cannot be
// written), or nothing.
std::optional<std::string> CheckProperties(const BasicProperties& properties);

// The frames of one Basic.Publish: method, content header, and the body cut into frames of at most
// frameMax bytes in all (0: no limit). An empty body has no body frame.
void WritePublishFrames(Writer& out, std::uint16_t channel, std::uint32_t frameMax,
                        const BasicPublish& method, const BasicProperties& properties,
                        std::string_view body);

}  // namespace telquist::amqp
