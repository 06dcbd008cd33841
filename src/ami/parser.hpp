#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ami/message.hpp"

namespace telquist::ami {

// The header lines of one complete message, not yet made into a Message: enough to look at a few
// values and drop a message nobody reads without building its key map, or build it with only the
// keys its reader uses. Valid only during the call of the filter it is given to.
class RawMessage {
 public:
  // The value of `key` (exact case) as the parsed Message would hold it, or nothing.
  std::optional<std::string_view> Value(std::string_view key) const noexcept;
  // The Message is built with only the keys of `keys` (exact case, sorted, alive until the
  // message is built) rather than with every key.
  void KeepOnly(const std::vector<std::string>& keys) noexcept { only_ = &keys; }

 private:
  friend class Parser;
  struct Field {
    std::uint32_t offset;  // of the line, from the message's first byte
    std::uint32_t keyLength;
    std::uint32_t valueOffset;  // from the line's first byte
    std::uint32_t lineLength;   // without its line end
  };
  RawMessage(const char* bytes, const std::vector<Field>& fields)
      : bytes_(bytes), fields_(fields) {}

  const char* bytes_;
  const std::vector<Field>& fields_;
  const std::vector<std::string>* only_ = nullptr;
};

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

  // kSkipped: a message was complete but the filter did not want it.
  enum class Result { kMessage, kNeedMore, kError, kSkipped };
  // Says from its raw lines whether a complete message is wanted, and may narrow its keys.
  using Filter = std::function<bool(RawMessage&)>;

  explicit Parser(std::size_t maxLine = kMaxLine, std::size_t maxMessage = kMaxMessage);

  // Appends received bytes. Ignored once the parser has failed.
  void Feed(std::string_view bytes);
  // Moves the next complete message into `out` (replacing its content), or says why it cannot.
  Result Next(Message& out) { return next(out, nullptr); }
  // The same, but a message `keep` refuses is consumed without building its Message and reported
  // as kSkipped (the caller may still count it).
  Result Next(Message& out, const Filter& keep) { return next(out, &keep); }

  // Why the parser failed; empty while it has not.
  const std::string& ErrorText() const noexcept { return error_; }
  // True while received bytes wait for the end of their line or message.
  bool HasPartial() const noexcept { return messageStart_ != buffer_.size(); }
  void Reset();

 private:
  Result next(Message& out, const Filter* keep);
  Result fail(std::string text);
  void addLine(std::size_t offset, std::string_view line);
  void build(Message& out, const RawMessage& raw) const;

  std::size_t maxLine_;
  std::size_t maxMessage_;
  std::string buffer_;
  std::size_t messageStart_ = 0;  // first byte of the message being read, kept until it ends
  std::size_t lineStart_ = 0;     // first byte of the line being read
  std::size_t scanned_ = 0;       // bytes from lineStart_ known to hold no LF
  std::vector<RawMessage::Field> fields_;  // the keyed lines of the message being read
  std::size_t messageBytes_ = 0;
  std::string error_;
};

}  // namespace telquist::ami
