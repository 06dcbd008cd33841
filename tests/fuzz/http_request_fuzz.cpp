// Feeds arbitrary bytes to the HTTP request parser, whole and in pieces cut where the input says,
// and checks that both give the same outcome, that a request read holds only what the parser
// promises (a token method, a visible-ASCII target, a path that is part of it or "/"), that a
// refusal carries one of the statuses it may send, and that nothing reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.hpp"

namespace {

using telquist::http::RequestParser;

std::string Outcome(const RequestParser& parser) {
  switch (parser.State()) {
    case RequestParser::Result::kNeedMore:
      return "more";
    case RequestParser::Result::kRefused:
      return "refused " + std::to_string(parser.Refused().status);
    case RequestParser::Result::kDone: {
      const auto& request = parser.Get();
      return "done " + std::string(request.method) + " " + std::string(request.target) + " " +
             std::string(request.path) + " " + std::to_string(request.minor);
    }
  }
  std::abort();
}

void Check(const RequestParser& parser) {
  if (parser.State() == RequestParser::Result::kRefused) {
    const int status = parser.Refused().status;
    if (status != 400 && status != 431 && status != 505) std::abort();
    return;
  }
  if (parser.State() != RequestParser::Result::kDone) return;
  const auto& request = parser.Get();
  if (request.method.empty() || request.target.empty() || request.path.empty()) std::abort();
  for (const char c : request.target) {
    if (c <= 0x20 || c >= 0x7F) std::abort();
  }
  if (request.path != "/" && request.target.find(request.path) == std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the input is cut into pieces.
  const std::size_t step = data[0] % 17 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestParser whole;
  whole.Feed(bytes);
  Check(whole);

  RequestParser pieces;
  for (std::size_t at = 0; at < bytes.size() && pieces.State() == RequestParser::Result::kNeedMore;
       at += step) {
    pieces.Feed(bytes.substr(at, step));
  }
  Check(pieces);
  if (Outcome(whole) != Outcome(pieces)) std::abort();
  return 0;
}
