#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "amqp/wire.hpp"

namespace telquist::amqp {

// AMQP 0-9-1 4.2.3: type (octet), channel (short), payload size (long), payload, frame end 0xCE.
inline constexpr std::uint8_t kFrameMethod = 1;
inline constexpr std::uint8_t kFrameHeader = 2;
inline constexpr std::uint8_t kFrameBody = 3;
inline constexpr std::uint8_t kFrameHeartbeat = 8;
inline constexpr std::uint8_t kFrameEnd = 0xCE;
inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + 1;
// Until Tune has given frame-max, frames may be this large (AMQP 0-9-1 4.2.3: frame-min-size).
inline constexpr std::uint32_t kFrameMinSize = 4096;

// One frame inside the input it was parsed from; valid as long as that input is.
struct FrameView {
  std::uint8_t type = 0;
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> payload;
};

enum class FrameStatus : std::uint8_t { kFrame, kNeedMore, kFault };

struct FrameParse {
  FrameStatus status = FrameStatus::kNeedMore;
  FrameView frame;
  std::size_t consumed = 0;  // bytes of the frame, when status is kFrame
  DecodeFault fault = DecodeFault::kNone;
};

// The first frame of `input`. A frame whose whole size exceeds `frameMax` (0: no limit) is a fault
// as soon as its header is seen, before its bytes are awaited.
FrameParse ParseFrame(std::span<const std::uint8_t> input, std::uint32_t frameMax);

// Writes a frame header with a placeholder size; EndFrame fills in the size and appends 0xCE. The
// payload is written in between, straight into the same buffer.
std::size_t BeginFrame(Writer& out, std::uint8_t type, std::uint16_t channel);
void EndFrame(Writer& out, std::size_t begin);

void WriteHeartbeat(Writer& out);

}  // namespace telquist::amqp
