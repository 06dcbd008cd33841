/*
 * Builds Error values: AmqpError keeps the given code and quotes the reason, while LocalError uses
 * code 0.
 */
#include "amqp/error.hpp"

#include <utility>

#include "text/quote.hpp"

namespace telquist::amqp {

Error AmqpError(int code, std::string_view reason) {
  return Error{code, "Exception (" + std::to_string(code) + ") Reason: " + text::Quote(reason)};
}

Error LocalError(std::string text) {
  return Error{0, std::move(text)};
}

}  // namespace telquist::amqp
