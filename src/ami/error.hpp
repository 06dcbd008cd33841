#pragma once

#include <string>
#include <utility>

namespace telquist::ami {

// A failure of the AMI library as a value; the text is exact and meant for an operator.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const noexcept { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

}  // namespace telquist::ami
