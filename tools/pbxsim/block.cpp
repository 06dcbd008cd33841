/*
 * Builds a message as text: Add and AddIfSet append lines to `text_`, and Take or AppendTo,
 * callable on an rvalue only, end it with the empty line.
 */
#include "block.hpp"

#include <utility>

namespace telquist::pbxsim {

Block& Block::Add(std::string_view key, std::string_view value) & {
  text_.append(key).append(": ").append(value).append("\r\n");
  return *this;
}

Block& Block::AddIfSet(std::string_view key, std::string_view value) & {
  return value.empty() ? *this : Add(key, value);
}

std::string Block::Take() && {
  text_.append("\r\n");
  return std::move(text_);
}

void Block::AppendTo(std::string& out) && {
  out.append(text_).append("\r\n");
}

}  // namespace telquist::pbxsim
