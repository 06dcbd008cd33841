/*
 * Splits received bytes into frames and wraps outgoing payloads. ParseFrame answers kNeedMore, its
 * default, until a whole frame is present. What BeginFrame returns must go to EndFrame after the
 * payload, since it marks where the size belongs.
 */
#include "amqp/frame.hpp"

namespace telquist::amqp {

FrameParse ParseFrame(std::span<const std::uint8_t> input, std::uint32_t frameMax) {
  FrameParse result;
  if (input.size() < kFrameHeaderSize) return result;
  Reader header(input.first(kFrameHeaderSize));
  std::uint32_t size = 0;
  header.Octet(result.frame.type);
  header.Short(result.frame.channel);
  header.Long(size);

  const auto fault = [&result](DecodeFault f) {
    result.status = FrameStatus::kFault;
    result.fault = f;
    return result;
  };
  // Added in 64 bits: in 32 bits a size of 0xFFFFFFFF plus 8 would wrap to 7 and pass both checks
  // below.
  const std::uint64_t whole = std::uint64_t{size} + kFrameOverhead;
  if (frameMax != 0 && whole > frameMax) return fault(DecodeFault::kFrameTooLarge);
  if (input.size() < whole) return result;
  if (input[whole - 1] != kFrameEnd) return fault(DecodeFault::kBadFrameEnd);
  switch (result.frame.type) {
    case kFrameMethod:
    case kFrameHeader:
    case kFrameBody:
    case kFrameHeartbeat:
      break;
    default:
      return fault(DecodeFault::kUnknownFrameType);
  }
  result.frame.payload = input.subspan(kFrameHeaderSize, size);
  result.consumed = static_cast<std::size_t>(whole);
  result.status = FrameStatus::kFrame;
  return result;
}

std::size_t BeginFrame(Writer& out, std::uint8_t type, std::uint16_t channel) {
  out.Octet(type);
  out.Short(channel);
  return out.BeginLength();
}

void EndFrame(Writer& out, std::size_t begin) {
  out.EndLength(begin);
  out.Octet(kFrameEnd);
}

void WriteHeartbeat(Writer& out) {
  // No payload, so the size is 0 and the frame is 8 bytes.
  EndFrame(out, BeginFrame(out, kFrameHeartbeat, 0));
}

}  // namespace telquist::amqp
