/*
 * Maps each decode fault to a fixed phrase for error texts; the views point at string literals, so
 * they stay valid for the whole run.
 */
#include "amqp/wire.hpp"

namespace telquist::amqp {

std::string_view DescribeFault(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::kNone:
      return "no fault";
    case DecodeFault::kTruncated:
      return "a length runs past the end of the frame";
    case DecodeFault::kUnknownFieldType:
      return "unknown field value type";
    case DecodeFault::kTooDeep:
      return "field tables nested too deep";
    case DecodeFault::kBadFrameEnd:
      return "frame does not end with 0xCE";
    case DecodeFault::kFrameTooLarge:
      return "frame larger than frame-max";
    case DecodeFault::kUnknownFrameType:
      return "unknown frame type";
    case DecodeFault::kUnknownMethod:
      return "unexpected method";
    case DecodeFault::kMalformed:
      return "malformed frame";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new one is unhandled.
  return "malformed frame";
}

}  // namespace telquist::amqp
