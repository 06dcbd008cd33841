// Feeds arbitrary bytes to the AMI message parser, whole and in pieces cut where the input says,
// and checks that both give the same messages, that no key or value holds a line end, and that
// the parser never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ami/parser.hpp"

namespace {

using telquist::ami::Message;
using telquist::ami::Parser;

struct Outcome {
  std::vector<Message> messages;
  bool failed = false;
};

void Drain(Parser& parser, Outcome& outcome) {
  Message message;
  for (;;) {
    const Parser::Result result = parser.Next(message);
    if (result == Parser::Result::kNeedMore) return;
    if (result == Parser::Result::kError) {
      outcome.failed = true;
      return;
    }
    for (const auto& [key, value] : message) {
      if (key.empty() || key.find_first_of("\n:") != std::string_view::npos) std::abort();
      if (value.find('\n') != std::string_view::npos) std::abort();
    }
    outcome.messages.push_back(message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small bounds so that the fuzzer reaches them; the first two bytes choose the cut size.
  const std::size_t step = 1 + (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 97;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  Parser whole(64, 512);
  Outcome one;
  whole.Feed(bytes);
  Drain(whole, one);

  Parser pieces(64, 512);
  Outcome two;
  for (std::size_t at = 0; at < bytes.size() && !two.failed; at += step) {
    pieces.Feed(bytes.substr(at, step));
    Drain(pieces, two);
  }
  if (one.failed != two.failed || one.messages != two.messages) std::abort();
  return 0;
}
