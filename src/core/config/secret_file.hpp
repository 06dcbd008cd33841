#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace telquist::core::config {

// The secret a `password-file` key names: the first line of the file, without its line end. A
// name without a slash is a credential the service manager passed (systemd's LoadCredential=),
// read from `credentialsDirectory`. A file of its own that its group or others may read is
// refused: whoever can read it has the account. Every error names `key` and the file, never what
// it holds.
std::expected<std::string, Error> ReadSecretFile(std::string_view key, const std::string& name,
                                                 const char* credentialsDirectory);

// Where an operator puts the secret `name` names, for a refusal: the path, or the credential's
// source as the unit gives it.
std::string SecretFileWhere(const std::string& name);

// The same, with the directory from $CREDENTIALS_DIRECTORY.
std::expected<std::string, Error> ReadSecretFile(std::string_view key, const std::string& name);

}  // namespace telquist::core::config
