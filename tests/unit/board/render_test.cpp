#include "render.hpp"

#include <gtest/gtest.h>

#include <string>

#include "amqp/uri.hpp"
#include "options.hpp"

namespace telquist::board {
namespace {

constexpr std::string_view kSite = "c.1.n.2.p.3.pbx.4";

std::vector<Row> RowsOf(const StatusTable& table) {
  std::vector<Row> rows;
  for (const auto& [key, row] : table.AllRows())
    rows.push_back(row);
  return rows;
}

Time At(int second) {
  return Time(std::chrono::seconds(1'800'000'000 + second));
}

TEST(BoardRenderTest, SafeTextKeepsTextAndDefusesTerminalControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Alice", "Alice"},
      {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x93\x9E", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x93\x9E"},
      {"\x1b]0;owned\x07", "?]0;owned?"},
      {"\x1b[2J\r\n\t\x7f", "?[2J????"},
      {"\xC2\x9B"
       "31m",
       "??31m"},  // C1 CSI as UTF-8
      {"\x9B"
       "31m",
       "?31m"},  // C1 CSI as a raw byte
      {"\xC3", "?"},
      {"\xE2\x82", "??"},
      {"\xC0\xAF\xED\xA0\x80", "?????"},
      {std::string("a\0b", 3), "a?b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SafeText(c.in), c.out) << c.in;
}

StatusTable Sample() {
  StatusTable table;
  (void)table.Apply(
      {std::string(kSite), FullInfoMessage{{{"101", "Alice"}, {"102", "\x1b[31mBob"}},
                                           {{"101", "IDLE", {}}, {"102", "IDLE", {}}}}},
      At(0));
  (void)table.Apply(
      {std::string(kSite), StatusMessage{{"101", "TALKING", {{"u1", "101", {"102", "101"}}}}}},
      At(4));
  return table;
}

TEST(BoardRenderTest, ScreenShowsRowsCallsAndFooter) {
  const StatusTable table = Sample();
  const Footer footer{"amqp://127.0.0.1:5672/", true, "", 12, 1, {}, {}};
  const std::string screen = Screen(table, footer, "telquist board", {100, 24}, false, At(9));
  // Without colour the only escape sequences are the board's own cursor and erase codes.
  std::string plain = screen;
  for (const std::string_view code : {"\x1b[H", "\x1b[K", "\x1b[J"}) {
    for (std::size_t at; (at = plain.find(code)) != std::string::npos;)
      plain.erase(at, code.size());
  }
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(plain.find("101     Alice     TALKING  "), std::string::npos) << plain;
  EXPECT_NE(plain.find("to 102 since "), std::string::npos) << plain;
  EXPECT_NE(plain.find("102     ?[31mBob  IDLE"), std::string::npos) << plain;
  EXPECT_NE(plain.find("connected   broker amqp://127.0.0.1:5672/   12 messages (1 skipped)   "
                       "no heartbeat yet"),
            std::string::npos)
      << plain;

  const std::string coloured = Screen(table, footer, "t", {100, 24}, true, At(9));
  EXPECT_NE(coloured.find("\x1b[1;31mTALKING\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[32mIDLE   \x1b[0m"), std::string::npos);
}

// A service silent for longer than the stale time: the footer says for how long, the rows are
// dimmed and each status says "(stale)"; a device list ends it.
TEST(BoardRenderTest, ASilentServicesStatusesAreMarkedStale) {
  StatusTable table = Sample();
  Footer footer{"amqp://127.0.0.1:5672/", true, "", 3, 0, At(0), std::chrono::seconds(60)};
  const std::string fresh = Screen(table, footer, "t", {100, 24}, false, At(60));
  EXPECT_EQ(fresh.find("stale"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("silent"), std::string::npos) << fresh;
  EXPECT_FALSE(Silence(table, footer, At(60)).has_value());

  const std::string stale = Screen(table, footer, "t", {100, 24}, false, At(91));
  EXPECT_NE(stale.find("101     Alice     TALKING (stale)  "), std::string::npos) << stale;
  EXPECT_NE(stale.find("IDLE (stale)"), std::string::npos) << stale;
  EXPECT_NE(stale.find("service silent for 91 s   connected   broker"), std::string::npos) << stale;
  const std::string coloured = Screen(table, footer, "t", {100, 24}, true, At(91));
  EXPECT_NE(coloured.find("\x1b[2mTALKING (stale)"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[1;31mservice silent for 91 s"), std::string::npos) << coloured;

  (void)table.Apply({std::string(kSite), TopologyMessage{{{"101", "Alice"}, {"102", "Bob"}}}},
                    At(100));
  EXPECT_EQ(Screen(table, footer, "t", {100, 24}, false, At(160)).find("stale"), std::string::npos);
  EXPECT_EQ(Silence(table, footer, At(161)), std::chrono::seconds(61));
  footer.staleAfter = {};
  EXPECT_FALSE(Silence(table, footer, At(100000)).has_value());
}

TEST(BoardRenderTest, ScreenFitsTheTerminal) {
  const StatusTable table = Sample();
  Footer footer{"amqp://127.0.0.1:5672/", false, "connection refused", 0, 0, {}, {}};
  const std::string screen = Screen(table, footer, "telquist board", {30, 5}, false, At(9));
  std::size_t lines = 1;
  std::size_t start = 0;
  for (std::size_t end; (end = screen.find("\r\n", start)) != std::string::npos; start = end + 2) {
    ++lines;
    std::string line = screen.substr(start, end - start);
    for (std::size_t at; (at = line.find("\x1b[")) != std::string::npos;)
      line.erase(at, 3);
    EXPECT_LE(line.size(), 30u) << line;
  }
  EXPECT_EQ(lines, 5u) << screen;  // title, header, footer and its space leave one line
  EXPECT_NE(screen.find("... 2 more"), std::string::npos) << screen;
  EXPECT_NE(screen.find("disconnected (connection ref"), std::string::npos) << screen;
  footer.problem.clear();
  EXPECT_NE(Screen(table, footer, "t", {80, 24}, false, At(9)).find("connecting..."),
            std::string::npos);
}

TEST(BoardRenderTest, ChangeLineAndAges) {
  const StatusTable table = Sample();
  const std::string line = ChangeLine(RowsOf(table)[0], false, At(4));
  EXPECT_EQ(line.substr(8), " 101 TALKING \"Alice\" to 102 since " + ClockText(At(4)));
  EXPECT_EQ(ChangeLine(RowsOf(table)[1], true, At(4)).substr(8),
            " c.1.n.2.p.3.pbx.4 102 IDLE \"?[31mBob\"");
  EXPECT_EQ(AgeText(std::chrono::seconds(-3)), "0 s");
  EXPECT_EQ(AgeText(std::chrono::seconds(119)), "119 s");
  EXPECT_EQ(AgeText(std::chrono::minutes(5)), "5 min");
  EXPECT_EQ(AgeText(std::chrono::hours(3)), "3 h");
}

TEST(BoardRenderTest, ADeviceThePbxCannotReachIsMarkedInAWordAndAColour) {
  StatusTable table;
  ASSERT_TRUE(table.Apply({std::string(kSite), StatusMessage{{"102", "IDLE", {}}}}, At(0)));
  ASSERT_TRUE(
      table.Apply({std::string(kSite), AvailabilityMessage{{"102", false, "unreachable"}}}, At(1)));
  const Footer footer{"amqp://127.0.0.1:5672/", true, "", 2, 0, At(0), {}};
  const std::string screen = Screen(table, footer, "board", {80, 10}, true, At(2));
  EXPECT_NE(screen.find("\x1b[1;35mIDLE OFFLINE"), std::string::npos) << screen;
  EXPECT_NE(Screen(table, footer, "board", {80, 10}, false, At(2)).find("IDLE OFFLINE  "),
            std::string::npos);
  EXPECT_EQ(ChangeLine(RowsOf(table)[0], false, At(2)).substr(8),
            " 102 IDLE \"\" OFFLINE (unreachable)");
}

TEST(BoardRenderTest, TheBrokerIsShownWithoutCredentials) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"amqp://guest:guest@127.0.0.1:5672/", "amqp://127.0.0.1:5672/"},
      {"amqps://ops:s3cret@broker.example:5671/site%2F4", "amqps://broker.example:5671/site/4"},
      {"amqp://u:p@[::1]:5672/", "amqp://[::1]:5672/"},
  };
  for (const auto& c : cases) {
    const auto uri = amqp::ParseUri(c.url);
    ASSERT_TRUE(uri.has_value()) << c.url;
    EXPECT_EQ(BrokerText(*uri), c.shown);
  }
}

}  // namespace
}  // namespace telquist::board
