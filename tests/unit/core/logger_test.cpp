/*
 * Checks the exact text a logger hands to its sink and which calls reach that sink, without real
 * output or real time. Most tests build a Capture, log through it and compare the collected lines;
 * its clock returns a field the test moves by hand, so timestamps and the sampling window are
 * repeatable. Layouts and time zones run as parameter tables, while filtering, derived loggers,
 * sampling and flushing have tests of their own. The time zone is process-wide state, so each test
 * that compares a whole timestamp sets it before logging.
 */
#include "core/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>

namespace telquist::core {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// 2021-10-05T11:03:27.123 UTC
constexpr TimePoint kNow{1633431807123ms};

// The C library reads TZ again only on tzset, so both calls are needed. Nothing restores the old
// zone: it stays in force for later tests in the same process. In this notation the sign is
// reversed from the printed offset, so "XYZ-3" prints as +0300.
void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A logger whose lines land in `lines`, at a time that the test moves.
struct Capture {
  // Both callbacks hold the address of this object, so a Capture must stay where it was built: a
  // copy's logger would still write into the original's lines and read the original's time. The
  // options are filled in completely before Create takes them over.
  explicit Capture(LogFormat format, LogLevel level = LogLevel::kInfo,
                   std::vector<std::pair<std::string, std::string>> fixed = {
                       {"service", "telquist"}}) {
    LoggerOptions options;
    options.level = level;
    options.format = format;
    // Copies the view into an owned string, so the line can still be compared after the logging
    // call has returned.
    options.sink = [this](std::string_view line) { lines.emplace_back(line); };
    options.clock = [this] { return now; };
    logger = Logger::Create(std::move(options), std::move(fixed));
  }

  // Read afresh on each clock call, so a change here takes effect from the next logged message.
  TimePoint now = kNow;
  std::vector<std::string> lines;
  Logger logger;
};

struct LayoutCase {
  std::string name;
  LogFormat format;
  // Makes the single logging call under test; it runs inside the test body, after the zone and the
  // capture are ready.
  std::function<void(const Logger&)> log;
  // The complete expected output, including the final newline that the logger itself adds.
  std::string line;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, WritesTheLineByteForByte) {
  setZone("XYZ-3");  // three hours east of UTC
  Capture capture(GetParam().format);
  GetParam().log(capture.logger);
  // Demands exactly one line, so a case also fails if its call writes nothing or writes twice.
  EXPECT_THAT(capture.lines, ::testing::ElementsAre(GetParam().line));
}

// The keys are deliberately not in sorted order here: the expected lines list A&B, CallerIDNum,
// Event. The values also show that quotes are escaped while &, < and > stay as they are.
const EventMap kEvent = {{"Event", "DialBegin"}, {"CallerIDNum", "<201>"}, {"A&B", "x\"y"}};
const Error kError("dial tcp: connection refused");

// The names become part of the test names, so they must be unique and hold no spaces or
// punctuation. The console cases put a space after colons and commas between fields, yet a nested
// object stays compact in both formats.
INSTANTIATE_TEST_SUITE_P(
    Lines, LayoutTest,
    ::testing::Values(
        LayoutCase{"ConsoleFixedOnly", LogFormat::kConsole,
                   [](const Logger& l) { l.Info("configuring service..."); },
                   "2021-10-05T14:03:27.123+0300\tinfo\tconfiguring service...\t"
                   R"({"service": "telquist"})"
                   "\n"},
        LayoutCase{"JsonFixedOnly", LogFormat::kJson,
                   [](const Logger& l) { l.Info("configuring service..."); },
                   R"({"level":"info","ts":"2021-10-05T14:03:27.123+0300",)"
                   R"("msg":"configuring service...","service":"telquist"})"
                   "\n"},
        LayoutCase{"ConsoleEveryKind", LogFormat::kConsole,
                   [](const Logger& l) {
                     // Fields come out in a fixed order: those given to Create, then those from
                     // With, then those of the call itself.
                     l.With("component", "asterisk")
                         .Warn("event", LogField::String("name", "a\tb"), LogField::Int("n", -42),
                               LogField::Err(kError), LogField::Object("event", kEvent));
                   },
                   "2021-10-05T14:03:27.123+0300\twarn\tevent\t"
                   R"({"service": "telquist", "component": "asterisk", "name": "a\tb", )"
                   R"("n": -42, "error": "dial tcp: connection refused", )"
                   R"("event": {"A&B":"x\"y","CallerIDNum":"<201>","Event":"DialBegin"}})"
                   "\n"},
        LayoutCase{"JsonEveryKind", LogFormat::kJson,
                   [](const Logger& l) {
                     l.With("component", "asterisk")
                         .Error("event", LogField::String("name", "a\tb"), LogField::Int("n", -42),
                                LogField::Err(kError), LogField::Object("event", kEvent));
                   },
                   R"({"level":"error","ts":"2021-10-05T14:03:27.123+0300","msg":"event",)"
                   R"("service":"telquist","component":"asterisk","name":"a\tb","n":-42,)"
                   R"("error":"dial tcp: connection refused",)"
                   R"("event":{"A&B":"x\"y","CallerIDNum":"<201>","Event":"DialBegin"}})"
                   "\n"},
        LayoutCase{"AbsentErrorLeavesNoField", LogFormat::kJson,
                   [](const Logger& l) {
                     // An empty optional leaves no trace, not even a null, so "left" follows
                     // "service" directly.
                     l.Info("stopped", LogField::Err(std::optional<Error>()),
                            LogField::Int("left", 0));
                   },
                   R"({"level":"info","ts":"2021-10-05T14:03:27.123+0300","msg":"stopped",)"
                   R"("service":"telquist","left":0})"
                   "\n"},
        // The console message is written as it stands; in JSON it is escaped, and invalid UTF-8
        // becomes U+FFFD.
        LayoutCase{"ConsoleMessageRaw", LogFormat::kConsole,
                   [](const Logger& l) { l.Info("say \"hi\" \xff"); },
                   "2021-10-05T14:03:27.123+0300\tinfo\tsay \"hi\" \xff\t"
                   R"({"service": "telquist"})"
                   "\n"},
        LayoutCase{"JsonMessageEscaped", LogFormat::kJson,
                   [](const Logger& l) { l.Info("say \"hi\"\n\x01 <&> \xff"); },
                   R"({"level":"info","ts":"2021-10-05T14:03:27.123+0300",)"
                   R"("msg":"say \"hi\"\n\u0001 <&> \ufffd","service":"telquist"})"
                   "\n"}),
    [](const auto& info) { return info.param.name; });

// With no fixed fields the line ends right after the message. The second call passes a field that
// turns out absent, which must also drop the tab and the braces; the third shows that one real
// field brings them back.
TEST(LoggerTest, ConsoleLineWithoutFieldsHasNoObject) {
  setZone("UTC0");
  Capture capture(LogFormat::kConsole, LogLevel::kInfo, {});
  capture.logger.Info("plain");
  capture.logger.Info("skipped", LogField::Err(std::optional<Error>()));
  capture.logger.Info("one", LogField::Int("n", 1));
  EXPECT_THAT(capture.lines,
              ::testing::ElementsAre("2021-10-05T11:03:27.123Z\tinfo\tplain\n",
                                     "2021-10-05T11:03:27.123Z\tinfo\tskipped\n",
                                     "2021-10-05T11:03:27.123Z\tinfo\tone\t{\"n\": 1}\n"));
}

struct ZoneCase {
  std::string name;
  const char* tz;
  TimePoint at;
  std::string text;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ZoneCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeTextTest : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeTextTest, LocalTimeWithMillisecondsAndOffset) {
  setZone(GetParam().tz);
  Capture capture(LogFormat::kConsole, LogLevel::kInfo, {});
  capture.now = GetParam().at;
  capture.logger.Info("x");
  // Stops the test here if nothing was written, since the next line indexes the first element.
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0], GetParam().text + "\tinfo\tx\n");
}

// WestHalfHour goes from 11:03 back five and a half hours to 05:33, with minutes in the offset.
// NewYear is 23:00 UTC on 31 December 2020, which one hour east is already midnight of the next
// year.
INSTANTIATE_TEST_SUITE_P(
    Zones, TimeTextTest,
    ::testing::Values(ZoneCase{"ZeroOffset", "UTC0", kNow, "2021-10-05T11:03:27.123Z"},
                      ZoneCase{"East", "XYZ-3", kNow, "2021-10-05T14:03:27.123+0300"},
                      ZoneCase{"WestHalfHour", "XYZ+5:30", kNow, "2021-10-05T05:33:27.123-0530"},
                      // Across midnight and a year, with a zero millisecond part.
                      ZoneCase{"NewYear", "XYZ-1", TimePoint(1609455600000ms),
                               "2021-01-01T00:00:00.000+0100"},
                      ZoneCase{"Epoch", "UTC0", TimePoint(999ms), "1970-01-01T00:00:00.999Z"}),
    [](const auto& info) { return info.param.name; });

TEST(LoggerTest, TimeTextFollowsTheSecondsAndTheZoneChange) {
  // Central Europe: summer time ends at 2021-10-31T01:00:00Z.
  setZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // One logger writes all three lines, so a date text or offset kept from an earlier line would
  // show up as a wrong later one. The local clock steps back from 02:59:59.999 to 02:00:00.000
  // while the offset drops from +0200 to +0100.
  Capture capture(LogFormat::kConsole, LogLevel::kInfo, {});
  const TimePoint change(1635642000000ms);
  for (const auto at : {change - 1ms, change, change + 1500ms}) {
    capture.now = at;
    capture.logger.Info("tick");
  }
  EXPECT_THAT(capture.lines, ::testing::ElementsAre("2021-10-31T02:59:59.999+0200\tinfo\ttick\n",
                                                    "2021-10-31T02:00:00.000+0100\tinfo\ttick\n",
                                                    "2021-10-31T02:00:01.500+0100\tinfo\ttick\n"));
}

TEST(LoggerTest, LevelFilter) {
  for (const auto level : {LogLevel::kDebug, LogLevel::kInfo}) {
    Capture capture(LogFormat::kJson, level);
    capture.logger.Debug("trace");
    capture.logger.Info("info");
    capture.logger.With("component", "x").Debug("trace");
    // At debug level all three calls are written; at info level only the middle one is. The last
    // call shows that a derived logger keeps its parent's threshold.
    EXPECT_EQ(capture.lines.size(), level == LogLevel::kDebug ? 3u : 1u);
    EXPECT_EQ(capture.logger.Enabled(LogLevel::kDebug), level == LogLevel::kDebug);
    EXPECT_TRUE(capture.logger.Enabled(LogLevel::kError));
  }
}

// A default-constructed logger tests as false, and so does one derived from it. The last two calls
// have no result to compare: they pass by returning normally.
TEST(LoggerTest, NoneWritesNothing) {
  const Logger none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.Enabled(LogLevel::kError));
  EXPECT_FALSE(none.With("component", "x"));
  none.Error("nothing");
  none.Flush();
}

TEST(LoggerTest, DerivedLoggerAddsFieldsAndLeavesItsParent) {
  Capture capture(LogFormat::kJson);
  const Logger child = capture.logger.With("component", "asterisk");
  const Logger grandchild = child.With("session", "7");
  // The parent logs after both derived loggers exist, and the child after the grandchild, so a
  // field leaking upwards would appear in these lines. Only the line endings are compared, which
  // keeps this test independent of the time zone.
  capture.logger.Info("p");
  grandchild.Info("g");
  child.Info("c");
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_THAT(capture.lines[0], ::testing::EndsWith(R"("msg":"p","service":"telquist"})"
                                                    "\n"));
  EXPECT_THAT(capture.lines[1],
              ::testing::EndsWith(R"("msg":"g","service":"telquist","component":"asterisk",)"
                                  R"("session":"7"})"
                                  "\n"));
  EXPECT_THAT(capture.lines[2],
              ::testing::EndsWith(R"("msg":"c","service":"telquist","component":"asterisk"})"
                                  "\n"));
}

// Per level and message, within one second: the first 100, then every 100th.
TEST(LoggerTest, SamplingKeepsTheFirstHundredThenEveryHundredth) {
  Capture capture(LogFormat::kJson);
  const Logger component = capture.logger.With("component", "asterisk");
  auto count = [&capture] { return capture.lines.size(); };

  // The clock stands still, so all calls share one window. Calls 1 to 100 are written and 101 to
  // 150 are dropped, since the next one kept is the 200th.
  for (int i = 0; i < 150; ++i)
    capture.logger.Warn("reconnecting...");
  EXPECT_EQ(count(), 100u);

  // Derived loggers share the counters; other levels and other messages count apart.
  for (int i = 0; i < 49; ++i)
    component.Warn("reconnecting...");
  // The window now stands at 199 calls; had the derived logger counted separately, its 49 calls
  // would have been written.
  EXPECT_EQ(count(), 100u);
  // Each of these two is the first of its own level and message pair, so both are written.
  capture.logger.Info("reconnecting...");
  capture.logger.Warn("connected");
  EXPECT_EQ(count(), 102u);

  // The window runs from its first message, not by calendar second: the time goes from 27.123 to
  // 28.122 seconds and the old count still holds.
  capture.now += 999ms;
  capture.logger.Warn("reconnecting...");  // the 200th of the window
  EXPECT_EQ(count(), 103u);
  for (int i = 0; i < 100; ++i)
    capture.logger.Warn("reconnecting...");
  EXPECT_EQ(count(), 104u);  // the 300th

  // Exactly 1000 ms after the first message the count starts over, so this call is written as a
  // first one instead of being dropped as the 301st.
  capture.now += 1ms;  // a new window
  capture.logger.Warn("reconnecting...");
  EXPECT_EQ(count(), 105u);
}

// The flush goes through a derived logger, which shows that With keeps the link to the parent's
// output, and the callback must run exactly once.
TEST(LoggerTest, FlushReachesTheOutput) {
  int flushes = 0;
  LoggerOptions options;
  options.sink = [](std::string_view) {};
  options.flush = [&flushes] { ++flushes; };
  const Logger logger = Logger::Create(std::move(options));
  logger.With("component", "x").Flush();
  EXPECT_EQ(flushes, 1);
}

}  // namespace
}  // namespace telquist::core
