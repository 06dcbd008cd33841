#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ami/message.hpp"

namespace telquist::ami {

// Incremental reader of AMI messages from a byte stream, with no I/O of its own.
//
// A message is a block of "Key: Value" lines ended by an empty line. Lines end in CR LF or in a
// bare LF (one CR before the LF is dropped), so a value the PBX ends with a stray LF, as in
// "...999\n\r\n\r\n", still ends its message and leaves one empty line, which is skipped. The key
// is the text before the first colon less trailing blanks; the value is the rest less leading
// blanks and tabs; a line with no key is skipped, and so is a block that holds no key at all
// (such as the one-line greeting). A repeated key keeps its last value.
//
// Lines and messages are bounded; past a bound the parser fails for good (the stream can no longer
// be trusted to be in step) until Reset.
class Parser {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::size_t kMaxMessage = 256 * 1024;

  enum class Result { kMessage, kNeedMore, kError };

  explicit Parser(std::size_t maxLine = kMaxLine, std::size_t maxMessage = kMaxMessage);

  // Appends received bytes. Ignored once the parser has failed.
  void Feed(std::string_view bytes);
  // Moves the next complete message into `out` (replacing its content), or says why it cannot.
  Result Next(Message& out);

  // Why the parser failed; empty while it has not.
  const std::string& ErrorText() const noexcept { return error_; }
  // True while received bytes wait for the end of their line or message.
  bool HasPartial() const noexcept { return lineStart_ != buffer_.size() || messageBytes_ != 0; }
  void Reset();

 private:
  Result fail(std::string text);
  void addLine(std::string_view line);

  std::size_t maxLine_;
  std::size_t maxMessage_;
  std::string buffer_;
  std::size_t lineStart_ = 0;  // first byte of the line being read
  std::size_t scanned_ = 0;    // bytes from lineStart_ known to hold no LF
  Message current_;
  std::size_t messageBytes_ = 0;
  std::string error_;
};

}  // namespace telquist::ami
