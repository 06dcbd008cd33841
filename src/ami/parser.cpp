#include "ami/parser.hpp"

#include <cstring>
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
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

Parser::Parser(std::size_t maxLine, std::size_t maxMessage)
    : maxLine_(maxLine), maxMessage_(maxMessage) {}

void Parser::Feed(std::string_view bytes) {
  if (!error_.empty()) return;
  if (lineStart_ == buffer_.size()) {
    buffer_.clear();
    lineStart_ = 0;
  } else if (lineStart_ >= kCompactAt && lineStart_ * 2 >= buffer_.size()) {
    buffer_.erase(0, lineStart_);
    lineStart_ = 0;
  }
  buffer_.append(bytes);
}

Parser::Result Parser::Next(Message& out) {
  if (!error_.empty()) return Result::kError;
  for (;;) {
    const char* begin = buffer_.data() + lineStart_;
    const std::size_t available = buffer_.size() - lineStart_;
    const void* lf = std::memchr(begin + scanned_, '\n', available - scanned_);
    if (lf == nullptr) {
      scanned_ = available;
      // A line still open may end in CR before its LF arrives, hence the one byte of slack.
      if (available > maxLine_ + 1) {
        return fail("ami line longer than " + std::to_string(maxLine_) + " bytes");
      }
      return Result::kNeedMore;
    }
    std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
    lineStart_ += length + 1;
    scanned_ = 0;
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (length > maxLine_) {
      return fail("ami line longer than " + std::to_string(maxLine_) + " bytes");
    }
    if (length == 0) {
      messageBytes_ = 0;
      if (current_.empty()) continue;  // a keyless block, or the stray empty line of a bare LF
      out = std::move(current_);
      current_.clear();
      return Result::kMessage;
    }
    messageBytes_ += length + 2;
    if (messageBytes_ > maxMessage_) {
      return fail("ami message longer than " + std::to_string(maxMessage_) + " bytes");
    }
    addLine(std::string_view(begin, length));
  }
}

void Parser::addLine(std::string_view line) {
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
  const std::string_view key = line.substr(0, keyEnd);
  const std::string_view value = line.substr(valueStart);
  auto it = current_.lower_bound(key);
  if (it != current_.end() && it->first == key) {
    it->second.assign(value);
  } else {
    current_.emplace_hint(it, key, value);
  }
}

Parser::Result Parser::fail(std::string text) {
  error_ = std::move(text);
  buffer_.clear();
  lineStart_ = 0;
  scanned_ = 0;
  current_.clear();
  messageBytes_ = 0;
  return Result::kError;
}

void Parser::Reset() {
  buffer_.clear();
  lineStart_ = 0;
  scanned_ = 0;
  current_.clear();
  messageBytes_ = 0;
  error_.clear();
}

}  // namespace telquist::ami
