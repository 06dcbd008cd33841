#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace telquist::core {

// A failure as a value. The text is what an operator reads, so it is kept exactly as made.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const noexcept { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

// An ordered list of errors, reported together. Appending a list appends its members.
class ErrorList {
 public:
  void Append(Error error) { errors_.push_back(std::move(error)); }
  void Append(const ErrorList& other) {
    errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end());
  }

  bool Empty() const noexcept { return errors_.empty(); }
  std::size_t Size() const noexcept { return errors_.size(); }
  const std::vector<Error>& Errors() const noexcept { return errors_; }

  // "1 error occurred:\n\t* text\n\n" or "N errors occurred:\n\t* a\n\t* b\n\n".
  std::string Text() const {
    std::string out = errors_.size() == 1 ? std::string("1 error occurred:")
                                          : std::to_string(errors_.size()) + " errors occurred:";
    out += '\n';
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out += '\n';
      out += "\t* ";
      out += errors_[i].Text();
    }
    out += "\n\n";
    return out;
  }

 private:
  std::vector<Error> errors_;
};

// An error that ends the process with its status. Its text is the wrapped error's text.
class ExitStatusError {
 public:
  ExitStatusError(int status, Error wrapped) : status_(status), text_(wrapped.Text()) {}
  ExitStatusError(int status, const ErrorList& wrapped) : status_(status), text_(wrapped.Text()) {}

  int Status() const noexcept { return status_; }
  const std::string& Text() const noexcept { return text_; }

 private:
  int status_;
  std::string text_;
};

}  // namespace telquist::core
