#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ami/error.hpp"
#include "ami/message.hpp"

namespace telquist::ami {

// Appends `action` to `out` as AMI writes it: "Key: Value" lines ended by CR LF, "Action" first,
// then an empty line. A key or value holding CR or LF could end the header early and smuggle in
// headers or a whole action of the writer's choosing, so it is refused and `out` is unchanged.
// The refusal names the key but never the value (it may be a secret).
std::optional<Error> AppendAction(const Message& action, std::string& out);

// The same, into a fresh buffer.
std::expected<std::string, Error> WriteAction(const Message& action);

}  // namespace telquist::ami
