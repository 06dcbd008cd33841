#include "http/request_parser.hpp"

#include <algorithm>
#include <cstring>

namespace telquist::http {
namespace {

// RFC 9110 5.6.2: the characters of a token (a method, a field name).
bool isTokenChar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9110 5.5: a field value may hold tabs, visible characters and, from older days, any byte
// above 0x7F; never another control character.
bool isFieldValueChar(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// RFC 9112 3.2: a request target is visible ASCII.
bool isTargetChar(char c) noexcept {
  return c > 0x20 && c < 0x7F;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The next line of `head` from `at`, without its line end (LF, or CR LF); `at` moves past it.
// False for a CR anywhere else in the line: a bare CR has split requests apart in proxies.
bool nextLine(std::string_view head, std::size_t& at, std::string_view& line) noexcept {
  const std::size_t end = head.find('\n', at);
  if (end == std::string_view::npos) return false;  // the head always ends with a line end
  line = head.substr(at, end - at);
  at = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

// The path of a request target: up to its query. An absolute form ("http://host:port/p?q") gives
// the path after its authority; a target of no known form gives none.
bool pathOf(std::string_view target, std::string_view& path) noexcept {
  if (target.front() == '/' || target == "*") {
    path = target.substr(0, target.find('?'));
    return true;
  }
  for (const std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() ||
        !equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    const std::string_view rest = target.substr(scheme.size());
    const std::size_t slash = rest.find_first_of("/?");
    if (slash == 0) return false;  // no authority
    if (slash == std::string_view::npos || rest[slash] == '?') {
      path = "/";
    } else {
      const std::string_view tail = rest.substr(slash);
      path = tail.substr(0, tail.find('?'));
    }
    return true;
  }
  return false;
}

}  // namespace

std::span<char> RequestParser::Space() noexcept {
  if (result_ != Result::kNeedMore) return {};
  return std::span<char>(head_).subspan(size_);
}

RequestParser::Result RequestParser::Commit(std::size_t count) noexcept {
  if (result_ != Result::kNeedMore) return result_;
  count = std::min(count, head_.size() - size_);
  if (size_ == 0) {
    // RFC 9112 2.2: empty lines before the request line are skipped. They are not kept, so they
    // cannot make a head look ended; they still count against nothing but the client's time.
    std::size_t skip = 0;
    while (skip < count && (head_[skip] == '\r' || head_[skip] == '\n'))
      ++skip;
    std::memmove(head_.data(), head_.data() + skip, count - skip);
    count -= skip;
  }
  size_ += count;

  // The head ends with an empty line: LF LF, or LF CR LF (CR LF CR LF included).
  std::size_t i = scanned_;
  for (; i < size_; ++i) {
    if (head_[i] != '\n') continue;
    if (i + 1 == size_) break;  // what follows decides; look again with more bytes
    if (head_[i + 1] == '\n') return parse(i + 2);
    if (head_[i + 1] == '\r') {
      if (i + 2 == size_) break;
      if (head_[i + 2] == '\n') return parse(i + 3);
    }
  }
  scanned_ = i;
  if (size_ == head_.size()) return refuse(431, "request head too large");
  return result_;
}

RequestParser::Result RequestParser::Feed(std::string_view bytes) noexcept {
  while (!bytes.empty() && result_ == Result::kNeedMore) {
    const std::span<char> space = Space();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    Commit(n);
  }
  return result_;
}

RequestParser::Result RequestParser::refuse(int status, std::string_view reason) noexcept {
  refusal_ = Refusal{status, reason};
  result_ = Result::kRefused;
  return result_;
}

RequestParser::Result RequestParser::parse(std::size_t headEnd) noexcept {
  const std::string_view head(head_.data(), headEnd);
  std::size_t at = 0;
  std::string_view line;
  if (!nextLine(head, at, line)) return refuse(400, "bare carriage return");

  // RFC 9112 3: method SP request-target SP HTTP-version, each separated by exactly one space.
  const std::size_t methodEnd = line.find(' ');
  if (methodEnd == std::string_view::npos || methodEnd == 0) {
    return refuse(400, "malformed request line");
  }
  const std::string_view method = line.substr(0, methodEnd);
  if (!std::all_of(method.begin(), method.end(), isTokenChar)) {
    return refuse(400, "malformed method");
  }
  const std::size_t targetEnd = line.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos || targetEnd == methodEnd + 1) {
    return refuse(400, "malformed request line");
  }
  const std::string_view target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  if (!std::all_of(target.begin(), target.end(), isTargetChar)) {
    return refuse(400, "malformed request target");
  }
  const std::string_view version = line.substr(targetEnd + 1);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return refuse(400, "malformed HTTP version");
  }
  if (version[5] != '1') return refuse(505, "HTTP version not supported");

  std::string_view path;
  if (!pathOf(target, path)) return refuse(400, "malformed request target");

  // RFC 9112 5 and 3.2: fields are name ":" OWS value OWS; a line folded onto the next is no
  // longer allowed, and an HTTP/1.1 request names exactly one host.
  int hosts = 0;
  for (;;) {
    if (!nextLine(head, at, line)) return refuse(400, "bare carriage return");
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(400, "malformed header line");
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
      return refuse(400, "malformed header name");
    }
    const std::string_view value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), isFieldValueChar)) {
      return refuse(400, "malformed header value");
    }
    if (equalsIgnoringCase(name, "host")) ++hosts;
  }
  const int minor = version[7] - '0';
  if (hosts > 1 || (minor >= 1 && hosts == 0)) return refuse(400, "missing or repeated host");

  request_ = Request{method, target, path, minor};
  result_ = Result::kDone;
  return result_;
}

}  // namespace telquist::http
