/*
 * Cuts a byte stream into messages held in one buffer. Feed appends bytes; next finds the lines,
 * has addLine record the keyed ones as offsets, and at the empty line shows them to the filter
 * before build copies the kept keys into a Message. Offsets count from the message's first byte,
 * so they survive the buffer growing or being compacted between calls. After a failure Feed drops
 * its input and next repeats the error until Reset.
 */
#include "ami/parser.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace telquist::ami {

namespace {

// Drops the consumed front of the buffer once it is at least this large and half of it.
constexpr std::size_t kCompactAt = 4096;

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char x = LowerAscii(a[i]);
    const char y = LowerAscii(b[i]);
    // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  // With an equal prefix the shorter name comes first: "Hang" before "Hangup".
  return a.size() < b.size();
}

std::optional<std::string_view> RawMessage::Value(std::string_view key) const noexcept {
  // From the end: a repeated key keeps its last value.
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    const char* line = bytes_ + it->offset;
    if (std::string_view(line, it->keyLength) == key) {
      return std::string_view(line + it->valueOffset, it->lineLength - it->valueOffset);
    }
  }
  return std::nullopt;
}

Parser::Parser(std::size_t maxLine, std::size_t maxMessage)
    : maxLine_(maxLine), maxMessage_(maxMessage) {}

void Parser::Feed(std::string_view bytes) {
  if (!error_.empty()) return;
  // The lines of a message stay in the buffer until it ends; only what precedes it may go.
  if (messageStart_ == buffer_.size()) {
    buffer_.clear();
    messageStart_ = lineStart_ = 0;
  } else if (messageStart_ >= kCompactAt && messageStart_ * 2 >= buffer_.size()) {
    // With a message start of 5000 in 9000 bytes, 4000 bytes move down and a line start of 5200
    // becomes 200. No more bytes are moved than dropped. `scanned_` counts from the line start and
    // needs no shift.
    buffer_.erase(0, messageStart_);
    lineStart_ -= messageStart_;
    messageStart_ = 0;
  }
  buffer_.append(bytes);
}

Parser::Result Parser::next(Message& out, const Filter* keep) {
  if (!error_.empty()) return Result::kError;
  for (;;) {
    const char* begin = buffer_.data() + lineStart_;
    const std::size_t available = buffer_.size() - lineStart_;
    // The search resumes where the last one stopped, so a line arriving in many small pieces is
    // not searched again from its start.
    const void* lf = std::memchr(begin + scanned_, '\n', available - scanned_);
    if (lf == nullptr) {
      scanned_ = available;
      // A line still open may end in CR before its LF arrives, hence the one byte of slack.
      if (available > maxLine_ + 1) {
        return fail("ami line longer than " + std::to_string(maxLine_) + " bytes");
      }
      return Result::kNeedMore;
    }
    const std::size_t lineOffset = lineStart_ - messageStart_;
    std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
    lineStart_ += length + 1;
    scanned_ = 0;
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (length > maxLine_) {
      return fail("ami line longer than " + std::to_string(maxLine_) + " bytes");
    }
    if (length == 0) {
      messageBytes_ = 0;
      // The old start is kept for `raw`, while the message start moves on at once, so wanted,
      // refused and keyless blocks are all consumed alike.
      const std::size_t start = messageStart_;
      messageStart_ = lineStart_;
      if (fields_.empty()) continue;  // a keyless block, or the stray empty line of a bare LF
      Result result = Result::kMessage;
      RawMessage raw(buffer_.data() + start, fields_);
      if (keep != nullptr && !(*keep)(raw)) {
        result = Result::kSkipped;
      } else {
        build(out, raw);
      }
      // Cleared only after the filter and build, because `raw` refers to this vector.
      fields_.clear();
      return result;
    }
    // Each line end counts as two bytes, even a bare LF, and keyless lines count too, so a block
    // without keys is also bounded.
    messageBytes_ += length + 2;
    if (messageBytes_ > maxMessage_) {
      return fail("ami message longer than " + std::to_string(maxMessage_) + " bytes");
    }
    addLine(lineOffset, std::string_view(begin, length));
  }
}

// For "Event:  Hangup" the colon is at 5, the key length is 5, the value starts at 8 and the line
// length is 14, leaving a value of 6 bytes. A value of blanks only comes out empty.
void Parser::addLine(std::size_t offset, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::size_t keyEnd = colon;
  while (keyEnd > 0 && line[keyEnd - 1] == ' ')
    --keyEnd;
  if (keyEnd == 0) return;
  std::size_t valueStart = colon + 1;
  while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t')) {
    ++valueStart;
  }
  // Lines and messages are bounded well below 4 GiB, so the offsets fit.
  fields_.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(keyEnd),
                     static_cast<std::uint32_t>(valueStart),
                     static_cast<std::uint32_t>(line.size())});
}

void Parser::build(Message& out, const RawMessage& raw) const {
  out.clear();
  for (const auto& field : fields_) {
    const char* line = raw.bytes_ + field.offset;
    const std::string_view key(line, field.keyLength);
    // The binary search relies on the key list being sorted by exact case.
    if (raw.only_ != nullptr && !std::ranges::binary_search(*raw.only_, key, std::less<>{})) {
      continue;
    }
    const std::string_view value(line + field.valueOffset, field.lineLength - field.valueOffset);
    auto it = out.lower_bound(key);
    if (it != out.end() && it->first == key) {
      // Fields come in wire order, so overwriting keeps the last value, as RawMessage::Value does
      // by searching from the end.
      it->second.assign(value);
    } else {
      out.emplace_hint(it, key, value);
    }
  }
}

Parser::Result Parser::fail(std::string text) {
  // Reset also clears the error, so the text must be stored after it.
  Reset();
  error_ = std::move(text);
  return Result::kError;
}

void Parser::Reset() {
  buffer_.clear();
  messageStart_ = 0;
  lineStart_ = 0;
  scanned_ = 0;
  fields_.clear();
  messageBytes_ = 0;
  error_.clear();
}

}  // namespace telquist::ami
