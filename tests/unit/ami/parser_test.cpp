/*
 * Feeds recorded and hand-written AMI byte streams to Parser and checks the messages that come
 * out. Bytes go in through Feed, and Next is then called until it reports kNeedMore, so the
 * ParseAll helpers and their relatives drain the parser after a feed. Captures are checked against
 * plain text counts of the same bytes, and small literals against lists written out by hand.
 * Further tests cut the stream in different places, pass filters that record, narrow or skip
 * messages, and push lines and messages past their size bounds.
 */
#include "ami/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/ami_capture.hpp"
#include "support/every_cut.hpp"

namespace telquist::ami {
namespace {

using testing::ReadCapture;

// Drains what the parser already holds without feeding it, so a caller can feed, drain and feed
// again on one parser. A half-received message stays in the parser and is not in the result.
std::vector<Message> ParseAll(Parser& parser) {
  std::vector<Message> messages;
  Message message;
  Parser::Result result;
  while ((result = parser.Next(message)) == Parser::Result::kMessage) {
    // One Message object serves every Next call; push_back copies it before the next call refills
    // it.
    messages.push_back(message);
  }
  // The loop also ends on kError or kSkipped, and this check tells those from a stream that simply
  // ran out. It is EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(result, Parser::Result::kNeedMore) << parser.ErrorText();
  return messages;
}

// Parses a whole stream with a fresh parser; the tests on cut streams use its result as their
// reference.
std::vector<Message> ParseAll(std::string_view bytes) {
  Parser parser;
  parser.Feed(bytes);
  return ParseAll(parser);
}

// Counts matches that do not overlap: CR LF CR LF CR LF holds "\r\n\r\n" once, as the search
// resumes after the match. `what` must not be empty, or the position would never advance.
std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos;
       at += what.size()) {
    ++n;
  }
  return n;
}

// The keys the service reads from each call event.
const std::map<std::string, std::vector<std::string>, std::less<>> kCallEventKeys = {
    {"DialBegin",
     {"CallerIDName", "CallerIDNum", "DestCallerIDName", "DestCallerIDNum", "Uniqueid",
      "DestUniqueid"}},
    {"Hangup", {"CallerIDName", "CallerIDNum", "Uniqueid"}},
    {"BridgeEnter", {"CallerIDName", "CallerIDNum", "Uniqueid"}},
    {"DeviceStateChange", {"Device", "State"}},
};

// Holds no state; the parameter is the capture name handed to ReadCapture.
class CaptureTest : public ::testing::TestWithParam<std::string> {};

// Every block of the capture is a message (each ends in CR LF CR LF, the bare-LF one included),
// each starts with Event or Response, and call events carry what the service reads.
TEST_P(CaptureTest, ParsesEveryMessage) {
  const std::string bytes = ReadCapture(GetParam());
  const auto messages = ParseAll(bytes);
  ASSERT_EQ(messages.size(), Count(bytes, "\r\n\r\n"));
  std::size_t events = 0;
  std::size_t responses = 0;
  std::map<std::string, std::size_t, std::less<>> callEvents;
  for (const auto& message : messages) {
    const auto event = message.find("Event");
    if (event == message.end()) {
      ++responses;
      EXPECT_TRUE(message.contains("Response"));
      continue;
    }
    ++events;
    const auto keys = kCallEventKeys.find(event->second);
    if (keys == kCallEventKeys.end()) continue;
    ++callEvents[event->second];
    for (const auto& key : keys->second) {
      const auto value = message.find(key);
      // ASSERT rather than EXPECT, because the next line dereferences the iterator.
      ASSERT_NE(value, message.end()) << event->second << " lacks " << key;
      EXPECT_EQ(value->second.find_first_of("\r\n"), std::string::npos);
    }
  }
  // The leading LF ties the match to the start of a line, so a key that merely ends in "Event" is
  // not counted. A header at the very first byte of a capture would not be counted either.
  EXPECT_EQ(events, Count(bytes, "\nEvent: "));
  EXPECT_EQ(responses, Count(bytes, "\nResponse: "));
  for (const auto& [name, n] : callEvents) {
    // The closing CR LF makes the whole value match; without it "Hangup" would also count longer
    // event names that begin with it.
    EXPECT_EQ(n, Count(bytes, "\nEvent: " + name + "\r\n")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureTest,
                         ::testing::Values("login-ok", "login-bad", "endpoint-query",
                                           "call-answered", "call-busy", "two-calls-overlap",
                                           "pbx-restart", "load-200-calls"));

TEST(ParserTest, LoadCaptureHasTheCallsOfTwoHundredCalls) {
  const auto messages = ParseAll(ReadCapture("load-200-calls"));
  std::map<std::string, std::size_t, std::less<>> byEvent;
  for (const auto& message : messages) {
    if (auto event = message.find("Event"); event != message.end()) ++byEvent[event->second];
  }
  // These totals belong to the recorded capture and must change with it. Its 200 dials go with 400
  // hangups and 400 bridge entries, two of each per dial.
  EXPECT_EQ(messages.size(), 15410u);
  EXPECT_EQ(byEvent["DialBegin"], 200u);
  EXPECT_EQ(byEvent["Hangup"], 400u);
  EXPECT_EQ(byEvent["BridgeEnter"], 400u);
}

TEST(ParserTest, ReadsTheFieldsOfADialBegin) {
  const auto messages = ParseAll(ReadCapture("call-answered"));
  // The contains check comes first because at() throws on a missing key, and responses have no
  // Event.
  const auto dial = std::find_if(messages.begin(), messages.end(), [](const Message& m) {
    return m.contains("Event") && m.at("Event") == "DialBegin";
  });
  ASSERT_NE(dial, messages.end());
  EXPECT_EQ(dial->at("CallerIDNum"), "101");
  EXPECT_EQ(dial->at("CallerIDName"), "Alice");
  EXPECT_EQ(dial->at("DestCallerIDNum"), "102");
  EXPECT_EQ(dial->at("DestCallerIDName"), "Bob");
  EXPECT_EQ(dial->at("ConnectedLineName"), "<unknown>");
  // A header sent without a value must still be stored under its key: at() would throw if the
  // parser had dropped it.
  EXPECT_EQ(dial->at("AccountCode"), "");
}

// The messages of a stream that came in two pieces.
std::vector<Message> ParseInTwo(std::string_view first, std::string_view rest) {
  Parser parser;
  parser.Feed(first);
  // Draining between the two feeds makes the parser stop at the cut and resume from there. With
  // both pieces fed first, the cut would go untested.
  auto messages = ParseAll(parser);
  parser.Feed(rest);
  const auto more = ParseAll(parser);
  messages.insert(messages.end(), more.begin(), more.end());
  return messages;
}

// Messages must not depend on how TCP cut the stream: every two-piece split gives the same list.
TEST(ParserTest, SplitAtEveryByteGivesTheSameMessages) {
  for (const char* name : {"login-ok", "login-bad", "pbx-restart"}) {
    const std::string bytes = ReadCapture(name);
    EXPECT_TRUE(telquist::testing::EveryCutGives(bytes, ParseAll(bytes), ParseInTwo)) << name;
  }
}

TEST(ParserTest, ByteByByteGivesTheSameMessages) {
  const std::string bytes = ReadCapture("endpoint-query");
  Parser parser;
  std::vector<Message> messages;
  for (char c : bytes) {
    // The view covers a loop variable that is gone by the next turn, so a line spread over many
    // feeds comes out right only if the parser holds on to the earlier bytes itself.
    parser.Feed(std::string_view(&c, 1));
    const auto some = ParseAll(parser);
    messages.insert(messages.end(), some.begin(), some.end());
  }
  EXPECT_EQ(messages, ParseAll(bytes));
}

// The PBX ends "Unable to retrieve endpoint 999" with a bare LF before CR LF CR LF. Split on LF,
// that line ends the value, the next ends the message and one more empty line follows; the value
// has no line break and the next message is whole, wherever the stream was cut.
TEST(ParserTest, ValueEndingInBareLineFeed) {
  // Two such replies stand back to back, so the leftover empty line is met once before another
  // reply of the same kind and once before an ordinary one.
  const std::string bytes =
      "Response: Error\r\nActionID: q-999\r\nMessage: Unable to retrieve endpoint 999\n\r\n\r\n"
      "Response: Error\r\nMessage: Unable to retrieve endpoint 999\n\r\n\r\n"
      "Response: Success\r\nActionID: q-all\r\n\r\n";
  const std::vector<Message> expected = {
      {{"Response", "Error"},
       {"ActionID", "q-999"},
       {"Message", "Unable to retrieve endpoint 999"}},
      {{"Response", "Error"}, {"Message", "Unable to retrieve endpoint 999"}},
      {{"Response", "Success"}, {"ActionID", "q-all"}},
  };
  EXPECT_TRUE(telquist::testing::EveryCutGives(bytes, expected, ParseInTwo));
}

// One input stream and the messages it must give, in order. `name` becomes the test's suffix, so
// it must be unique and made of letters, digits or underscores. `bytes` is a std::string so that
// it can carry NUL bytes.
struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<Message> messages;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class LineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTest, Parses) {
  Parser parser;
  parser.Feed(GetParam().bytes);
  EXPECT_EQ(ParseAll(parser), GetParam().messages);
}

// What a filter reads from the raw lines is what the built message holds, key for key, for
// keys present, repeated, cased oddly or absent.
TEST_P(LineTest, RawValuesAgreeWithTheMessage) {
  Parser parser;
  parser.Feed(GetParam().bytes);
  // "event" matches only where it was sent in that case, and "Absent" and "" must be missing on
  // both sides. The keys of the expected messages are added below.
  std::vector<std::string> keys = {"Event", "ActionID", "event", "Absent", ""};
  for (const auto& message : GetParam().messages) {
    for (const auto& [key, value] : message)
      keys.push_back(key);
  }
  std::vector<std::map<std::string, std::optional<std::string>>> seen;
  const Parser::Filter record = [&](const RawMessage& raw) {
    auto& values = seen.emplace_back();
    for (const auto& key : keys) {
      const auto value = raw.Value(key);
      // Copied into a string so the value can be compared after Next has moved on; nullopt records
      // that the key was absent.
      values[key] = value ? std::optional<std::string>(*value) : std::nullopt;
    }
    return true;
  };
  Message message;
  std::vector<Message> messages;
  while (parser.Next(message, record) == Parser::Result::kMessage)
    messages.push_back(message);
  ASSERT_EQ(messages, GetParam().messages);
  // The filter must run exactly once per message. In the keyless-block case it runs once, for the
  // Event block, and not for the greeting or the stray empty lines. The loop below also relies on
  // equal sizes to index `seen`.
  ASSERT_EQ(seen.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const auto& key : keys) {
      const auto it = messages[i].find(key);
      EXPECT_EQ(seen[i][key],
                it == messages[i].end() ? std::nullopt : std::optional<std::string>(it->second))
          << "message " << i << " key " << key;
    }
  }
}

// Narrowed to a few keys, each message holds those of its keys, with the values it would hold
// whole (a repeated key's last), and nothing else.
TEST_P(LineTest, KeepOnlyBuildsTheNamedKeysAlone) {
  // Must stay sorted, since binary_search below looks keys up in it.
  const std::vector<std::string> only = {"ActionID", "Contacts", "Event", "State"};
  Parser parser;
  parser.Feed(GetParam().bytes);
  // Takes RawMessage by non-const reference because KeepOnly changes it; returning true still
  // delivers the narrowed message.
  const Parser::Filter narrow = [&only](RawMessage& raw) {
    raw.KeepOnly(only);
    return true;
  };
  Message message;
  std::vector<Message> messages;
  while (parser.Next(message, narrow) == Parser::Result::kMessage)
    messages.push_back(message);
  std::vector<Message> expected;
  for (const auto& whole : GetParam().messages) {
    // Added before any key is checked, so a message with none of the named keys is expected as an
    // empty one, not left out. The case with EVENT, event and EvEnT gives one empty message.
    auto& kept = expected.emplace_back();
    for (const auto& [key, value] : whole) {
      if (std::ranges::binary_search(only, key)) kept.emplace(key, value);
    }
  }
  EXPECT_EQ(messages, expected);
}

using namespace std::string_literals;

// The braces nest as list, message, then key and value. "Event  : \t Hangup " gives key "Event"
// and value "Hangup ": blanks go before the colon and before the value, but not after it.
// "101/sip:101@host:5071," keeps its later colons because the first one splits. The greeting has
// no colon, so it is skipped as a line, and a block made only of it gives no message. The NUL
// cases need the s suffix, or the string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTest,
    ::testing::Values(
        LineCase{"LfOnly", "Event: A\nState: B\n\n", {{{"Event", "A"}, {"State", "B"}}}},
        LineCase{"KeyTrailingBlanksValueLeadingBlanksAndTabs",
                 "Event  : \t Hangup \r\n\r\n",
                 {{{"Event", "Hangup "}}}},
        LineCase{"FirstColonSplits",
                 "Contacts: 101/sip:101@host:5071,\r\n\r\n",
                 {{{"Contacts", "101/sip:101@host:5071,"}}}},
        LineCase{"EmptyValue",
                 "Event: X\r\nTransport: \r\nAuths:\r\n\r\n",
                 {{{"Event", "X"}, {"Transport", ""}, {"Auths", ""}}}},
        LineCase{"MissingColonSkipped", "Event: X\r\nno colon here\r\n\r\n", {{{"Event", "X"}}}},
        LineCase{
            "EmptyKeySkipped", "Event: X\r\n: value\r\n   : blanks\r\n\r\n", {{{"Event", "X"}}}},
        LineCase{"OddCaseKeysKeptAsSent",
                 "EVENT: x\r\nevent: y\r\nEvEnT: z\r\n\r\n",
                 {{{"EVENT", "x"}, {"event", "y"}, {"EvEnT", "z"}}}},
        LineCase{"RepeatedKeyKeepsLast",
                 "Event: X\r\nA: 1\r\nA: 2\r\n\r\n",
                 {{{"Event", "X"}, {"A", "2"}}}},
        LineCase{"KeylessBlockAndStrayEmptyLinesSkipped",
                 "Asterisk Call Manager/11.0.0\r\n\r\n\r\n\n\r\nEvent: X\r\n\r\n",
                 {{{"Event", "X"}}}},
        LineCase{"GreetingLineBeforeFirstMessage",
                 "Asterisk Call Manager/11.0.0\r\nResponse: Success\r\n\r\n",
                 {{{"Response", "Success"}}}},
        LineCase{"NoFinalEmptyLineIsNoMessageYet", "Event: X\r\nState: Y\r\n", {}},
        LineCase{"NulBytesKept",
                 "Event: A\0B\r\nK\0: v\r\n\r\n"s,
                 {{{"Event", "A\0B"s}, {"K\0"s, "v"}}}},
        LineCase{"InvalidUtf8KeptAsBytes",
                 "Event: \xff\xfe\xc3\r\nCallerIDName: \xe2\x82\r\n\r\n",
                 {{{"Event", "\xff\xfe\xc3"}, {"CallerIDName", "\xe2\x82"}}}},
        LineCase{"CrInsideValueKept", "Event: a\rb\r\n\r\n", {{{"Event", "a\rb"}}}}),
    [](const auto& info) { return info.param.name; });

// Parses `bytes` in pieces of `piece` bytes, keeping only call events the service reads; every
// message is either kept (and whole) or skipped, never lost or merged.
struct Filtered {
  std::vector<Message> kept;
  // Counted so that kept plus skipped can be checked against the unfiltered total.
  std::size_t skipped = 0;
};
// `piece` must not be zero, or the loop would never advance.
Filtered ParseFiltered(std::string_view bytes, std::size_t piece) {
  const Parser::Filter callEvents = [](const RawMessage& raw) {
    const auto event = raw.Value("Event");
    // A response has no Event, so Value gives nothing and the message is skipped.
    return event && (*event == "DialBegin" || *event == "Hangup" || *event == "BridgeEnter");
  };
  Parser parser;
  Filtered out;
  Message message;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    parser.Feed(bytes.substr(at, piece));
    for (;;) {
      const auto result = parser.Next(message, callEvents);
      if (result == Parser::Result::kMessage) {
        out.kept.push_back(message);
      } else if (result == Parser::Result::kSkipped) {
        // Goes on to the next Next call: a skipped message may be followed by more complete ones
        // in the same piece, and only kNeedMore means that the buffer is used up.
        ++out.skipped;
      } else {
        EXPECT_EQ(result, Parser::Result::kNeedMore) << parser.ErrorText();
        break;
      }
    }
  }
  // Holds only for input that ends on a message boundary, as whole captures do here.
  EXPECT_FALSE(parser.HasPartial());
  return out;
}

TEST(ParserTest, FilterSkipsWithoutLosingOrMergingMessages) {
  for (const char* name : {"two-calls-overlap", "load-200-calls"}) {
    const std::string bytes = ReadCapture(name);
    const auto all = ParseAll(bytes);
    std::vector<Message> wanted;
    for (const auto& m : all) {
      const auto event = m.find("Event");
      // The same three names as in ParseFiltered's filter; change both together.
      if (event != m.end() && (event->second == "DialBegin" || event->second == "Hangup" ||
                               event->second == "BridgeEnter")) {
        wanted.push_back(m);
      }
    }
    ASSERT_FALSE(wanted.empty());
    // Odd piece sizes cut lines and messages everywhere; the large ones make the buffer compact
    // while a message is half read.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093},
                                    std::size_t{64 * 1024}, bytes.size()}) {
      // Single bytes cost a Feed and at least one Next each, so that size runs only on captures of
      // up to 100000 bytes.
      if (piece == 1 && bytes.size() > 100000) continue;
      const auto got = ParseFiltered(bytes, piece);
      EXPECT_EQ(got.kept, wanted) << name << " in pieces of " << piece;
      EXPECT_EQ(got.kept.size() + got.skipped, all.size()) << name << " in pieces of " << piece;
    }
  }
}

TEST(ParserTest, LineOverTheBoundFailsBeforeItEnds) {
  Parser parser;
  parser.Feed("Event: X\r\nVariable: ");
  parser.Feed(std::string(1024 * 1024, 'a'));  // no line end yet: the bound must hold anyway
  Message message;
  EXPECT_EQ(parser.Next(message), Parser::Result::kError);
  EXPECT_EQ(parser.ErrorText(), "ami line longer than 65536 bytes");
  // Failed for good: the stream is out of step.
  parser.Feed("\r\n\r\nEvent: Y\r\n\r\n");
  // The second feed would complete the line and bring a well-formed message, yet the error must
  // stay until Reset.
  EXPECT_EQ(parser.Next(message), Parser::Result::kError);
  parser.Reset();
  parser.Feed("Event: Y\r\n\r\n");
  ASSERT_EQ(parser.Next(message), Parser::Result::kMessage);
  // The message holds Event alone, so Reset dropped the buffered bytes and the unfinished message
  // along with the error.
  EXPECT_EQ(message, (Message{{"Event", "Y"}}));
}

TEST(ParserTest, BoundsAreInclusive) {
  // The first argument is the line bound, as the error text below shows. Both inputs stay under 64
  // bytes, so the second does not come into play.
  Parser parser(16, 64);
  Message message;
  parser.Feed("Event: 123456789\r\n\r\n");  // 16 bytes before CR LF
  ASSERT_EQ(parser.Next(message), Parser::Result::kMessage);
  // One byte more than the line above, 17 before CR LF.
  parser.Feed("Event: 1234567890\r\n");
  EXPECT_EQ(parser.Next(message), Parser::Result::kError);
  EXPECT_EQ(parser.ErrorText(), "ami line longer than 16 bytes");
}

TEST(ParserTest, MessageOverTheBoundFails) {
  Parser parser;
  std::string bytes = "Event: VarSet\r\n";
  // Each line is 1009 bytes, far below the line bound, so only their sum can fail. No empty line
  // is ever added, so all 300 KiB belong to one message.
  const std::string line = "Value: " + std::string(1000, 'v') + "\r\n";
  while (bytes.size() < 300 * 1024)
    bytes += line;
  parser.Feed(bytes);
  Message message;
  EXPECT_EQ(parser.Next(message), Parser::Result::kError);
  EXPECT_EQ(parser.ErrorText(), "ami message longer than 262144 bytes");
}

TEST(ParserTest, ManyShortMessagesDoNotAddUp) {
  Parser parser;
  Message message;
  std::size_t n = 0;
  for (int i = 0; i < 20000; ++i) {
    // Each message is 126 bytes, about 2.5 million in total and well past the 262144-byte message
    // bound, so the parser must start its size count afresh for each message.
    parser.Feed("Event: VarSet\r\nValue: " + std::string(100, 'v') + "\r\n\r\n");
    while (parser.Next(message) == Parser::Result::kMessage)
      ++n;
  }
  // The loop above also stops on an error without a word; a count that falls short is what reveals
  // it.
  EXPECT_EQ(n, 20000u);
  EXPECT_FALSE(parser.HasPartial());
}

}  // namespace
}  // namespace telquist::ami
