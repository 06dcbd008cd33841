#pragma once
// An HTTP/1.x request head parser without I/O: bytes in, a request or the status that refuses it
// out. Every byte a client sends is hostile until checked: the head lives in a buffer of fixed
// size inside the parser, nothing is allocated, and no input makes it read past what it was given.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace telquist::http {

// The largest request head taken, its end of head included; a longer one is refused with 431.
inline constexpr std::size_t kMaxHead = 8192;

// A request head as read. The views point into the parser and live as long as it does.
struct Request {
  std::string_view method;
  // As sent: origin form ("/metrics?x=1"), or the path of an absolute form.
  std::string_view target;
  // The target without its query.
  std::string_view path;
  // HTTP/1.<minor>.
  int minor = 1;
};

// Why a head was refused: the status to answer with and a short text for the body.
struct Refusal {
  int status = 400;
  std::string_view reason;
};

class RequestParser {
 public:
  enum class Result { kNeedMore, kDone, kRefused };

  // Where the next bytes go: read into it, then Commit how many came. Empty once the parser has
  // a result.
  std::span<char> Space() noexcept;
  Result Commit(std::size_t count) noexcept;
  // The same for bytes that sit elsewhere: copies what fits, then commits it. Bytes after the
  // end of the head are not looked at (one request per connection: there is no pipelining).
  Result Feed(std::string_view bytes) noexcept;

  Result State() const noexcept { return result_; }
  // After kDone.
  const Request& Get() const noexcept { return request_; }
  // After kRefused.
  const Refusal& Refused() const noexcept { return refusal_; }

 private:
  Result parse(std::size_t headEnd) noexcept;
  Result refuse(int status, std::string_view reason) noexcept;

  std::array<char, kMaxHead> head_;
  std::size_t size_ = 0;
  // Where the search for the end of the head goes on: nothing before it can end the head.
  std::size_t scanned_ = 0;
  Result result_ = Result::kNeedMore;
  Request request_;
  Refusal refusal_;
};

}  // namespace telquist::http
