/*
 * Checks the parser of HTTP request heads: what it reads, what it refuses and with which status,
 * and that neither depends on how the bytes arrive. One table of inputs serves two tests, fed
 * whole in the first and cut in two or byte by byte in the second. The remaining tests cover the
 * end of the head, the size limit and leading empty lines. Outcomes are compared as text, which
 * puts state and details into a single comparison.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telquist::http {
namespace {

using namespace std::string_literals;

// 0: a request was read (with the method, path and minor version given); else the refusal.
struct Case {
  const char* name;
  std::string input;
  int status;
  std::string method = "";
  std::string path = "";
  // Set only by rows whose version is not 1.1, and compared only when the request is read.
  int minor = 1;
};

// Puts everything a caller can see of the outcome into one string, so two parsers that differ in
// state, status, reason, method, path or minor version give different texts.
std::string Describe(const RequestParser& parser) {
  switch (parser.State()) {
    case RequestParser::Result::kNeedMore:
      return "need more";
    case RequestParser::Result::kRefused:
      return "refused " + std::to_string(parser.Refused().status) + " " +
             std::string(parser.Refused().reason);
    case RequestParser::Result::kDone:
      return "done " + std::string(parser.Get().method) + " " + std::string(parser.Get().path) +
             " 1." + std::to_string(parser.Get().minor);
  }
  // Reached only by a state the switch does not name; no expected text begins with it, so such a
  // case fails.
  return "?";
}

// For a refusal this stops after the status, as the table holds no reason: "refused 400" is then
// only the start of what Describe returns.
std::string Expected(const Case& c) {
  if (c.status != 0) return "refused " + std::to_string(c.status);
  return "done " + c.method + " " + c.path + " 1." + std::to_string(c.minor);
}

// Built once and shared by reference. Rows with a NUL byte need the s suffix: without it the
// string would end at that byte, and "GET /\0 HTTP/1.1" would be fed as "GET /". The request line
// over the limit has no line end at all, so its refusal must not wait for one.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"prometheus scrape",
       "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\nUser-Agent: Prometheus/2.42.0\r\n"
       "Accept: text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\nAccept-Encoding: gzip\r\n\r\n",
       0, "GET", "/metrics"},
      {"query left out of the path", "GET /readyz?verbose=1 HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET",
       "/readyz"},
      {"HTTP/1.0 needs no host", "GET /healthz HTTP/1.0\r\n\r\n", 0, "GET", "/healthz", 0},
      {"bare line feeds", "GET /healthz HTTP/1.1\nHost: a\n\n", 0, "GET", "/healthz"},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET",
       "/"},
      {"absolute form", "GET http://127.0.0.1:9464/metrics?x HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET",
       "/metrics"},
      {"absolute form without a path", "GET HTTP://h:1 HTTP/1.1\r\nHost: h\r\n\r\n", 0, "GET", "/"},
      {"other methods are read (the router refuses them)",
       "DELETE /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 0, "DELETE",
       "/metrics"},
      {"value with obs-text and tabs", "GET / HTTP/1.1\r\nHost: a\r\nX: \t\xC3\xA9 b\t\r\n\r\n", 0,
       "GET", "/"},
      {"later 1.x minor version", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", 0, "GET", "/", 9},

      {"HTTP/2 in HTTP/1 framing", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/0.9 request line", "GET /\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"method with a separator", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"target with a control byte", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"target with a byte above 0x7F", "GET /\xFF HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"target of no known form", "GET metrics HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute form without authority", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"NUL in the request line", "GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n"s, 400},
      {"bare carriage return", "GET / HTTP/1.1\rHost: a\r\n\r\n", 400},
      {"bare carriage return in a field", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
      {"folded field", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n", 400},
      {"empty field name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \x1b[2J\r\n\r\n", 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \x7f\r\n\r\n", 400},
      {"HTTP/1.1 without host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"head over 8 KiB",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHead, 'x') + "\r\n\r\n", 431},
      {"request line over 8 KiB", "GET /" + std::string(kMaxHead, 'a'), 431},
      {"binary garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\n"s, 400},
  };
  return cases;
}

TEST(RequestParser, ReadsOrRefusesEachHead) {
  for (const Case& c : Cases()) {
    RequestParser parser;
    parser.Feed(c.input);
    const std::string got = Describe(parser);
    // Only as many characters as Expected gives are compared, which leaves the reason of a refusal
    // open; the message still shows it.
    EXPECT_EQ(got.substr(0, Expected(c).size()), Expected(c)) << c.name << ": " << got;
  }
}

TEST(RequestParser, GivesTheSameAnswerWhereverTheBytesAreSplit) {
  for (const Case& c : Cases()) {
    RequestParser whole;
    whole.Feed(c.input);
    // Starting at 1 and stopping before the size keeps both parts non-empty. The bound of 200
    // matters only for the two rows longer than kMaxHead, which would otherwise be parsed again
    // for thousands of cuts.
    for (std::size_t cut = 1; cut < c.input.size() && cut < 200; ++cut) {
      RequestParser split;
      split.Feed(std::string_view(c.input).substr(0, cut));
      // The parser may already have its result here, for instance when the cut falls in the body
      // after the DELETE head; the rest must not change it.
      split.Feed(std::string_view(c.input).substr(cut));
      ASSERT_EQ(Describe(split), Describe(whole)) << c.name << " cut at " << cut;
    }
    // One byte at a time, as a slow client sends.
    RequestParser bytewise;
    // The view points at a variable that lives for one round of the loop, so the parser has to
    // keep its own copy of the bytes.
    for (const char byte : c.input)
      bytewise.Feed(std::string_view(&byte, 1));
    EXPECT_EQ(Describe(bytewise), Describe(whole)) << c.name;
  }
}

TEST(RequestParser, WaitsForTheEndOfTheHeadAndIgnoresWhatFollows) {
  RequestParser parser;
  // The last field line is complete, but the empty line that ends the head is still to come, and
  // arrives split between its \r and \n.
  EXPECT_EQ(parser.Feed("GET /metrics HTTP/1.1\r\nHost: a\r\n"), RequestParser::Result::kNeedMore);
  EXPECT_EQ(parser.Feed("\r"), RequestParser::Result::kNeedMore);
  // The first byte completes the head; the second request in the same call must not replace the
  // path already read.
  EXPECT_EQ(parser.Feed("\nGET /other HTTP/1.1\r\n\r\n"), RequestParser::Result::kDone);
  EXPECT_EQ(parser.Get().path, "/metrics");
  EXPECT_TRUE(parser.Space().empty());
  // A parser with its result takes nothing more.
  EXPECT_EQ(parser.Feed("x"), RequestParser::Result::kDone);
}

// The limit counts the whole head, including the request line and the closing empty line.
TEST(RequestParser, HeadOfExactlyTheLimitIsTakenOneByteMoreIsNot) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 28 and 4 bytes, so the padding is kMaxHead - 32 characters.
  const std::string fits = start + std::string(kMaxHead - start.size() - end.size(), 'x') + end;
  ASSERT_EQ(fits.size(), kMaxHead);
  RequestParser taken;
  EXPECT_EQ(taken.Feed(fits), RequestParser::Result::kDone);

  const std::string over = start + std::string(kMaxHead - start.size() - end.size() + 1, 'x') + end;
  RequestParser refused;
  EXPECT_EQ(refused.Feed(over), RequestParser::Result::kRefused);
  EXPECT_EQ(refused.Refused().status, 431);
}

TEST(RequestParser, EmptyLinesBeforeTheRequestCannotEndIt) {
  RequestParser parser;
  // Four empty lines, in both line-end styles. They contain \r\n\r\n and \n\n, which would end a
  // head once a request line had been read.
  EXPECT_EQ(parser.Feed("\r\n\r\n\n\n"), RequestParser::Result::kNeedMore);
  EXPECT_EQ(parser.Feed("GET / HTTP/1.0\r\n\r\n"), RequestParser::Result::kDone);
}

}  // namespace
}  // namespace telquist::http
