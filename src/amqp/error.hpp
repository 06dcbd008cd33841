#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telquist::amqp {

// A failure of the client as a value. `code` is the AMQP reply code for errors the broker or the
// protocol gave (403, 404, 501, ...), 0 for transport and local failures. `text` is what an
// operator reads; it never holds a password.
struct Error {
  int code = 0;
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

// An AMQP exception: the text is "Exception (<code>) Reason: <reason as a quoted string>".
Error AmqpError(int code, std::string_view reason);

// A local or transport failure without a reply code.
Error LocalError(std::string text);

// Reply codes the client itself uses (AMQP 0-9-1 constants).
inline constexpr int kReplySuccess = 200;
inline constexpr int kConnectionForced = 320;
inline constexpr int kAccessRefused = 403;
inline constexpr int kNotFound = 404;
inline constexpr int kFrameError = 501;
inline constexpr int kSyntaxError = 502;
inline constexpr int kCommandInvalid = 503;
inline constexpr int kChannelError = 504;
inline constexpr int kUnexpectedFrame = 505;
inline constexpr int kResourceError = 506;
inline constexpr int kNotImplemented = 540;

}  // namespace telquist::amqp
