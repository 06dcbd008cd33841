#include "web_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telquist::board {
namespace {

constexpr std::string_view kSite = "c.1.n.2.p.3.pbx.4";

Time At(int second) {
  return Time(std::chrono::seconds(1'800'000'000 + second));
}

TEST(BoardWebStateTest, TheWholeBoardAsThePageReadsIt) {
  StatusTable table;
  (void)table.Apply(
      {std::string(kSite), FullInfoMessage{{{"101", "Alice"}, {"102", "<b>Bob</b>"}},
                                           {{"101", "IDLE", {}}, {"102", "IDLE", {}}}}},
      At(0));
  (void)table.Apply(
      {std::string(kSite), StatusMessage{{"101", "DIALING", {{"u1", "101", {"102", "101"}}}}}},
      At(4));
  const Footer footer{"amqp://127.0.0.1:5672/", true, "", 9, 1, At(0), std::chrono::seconds(60)};

  // Markup in a name stays text, escaped so that no parser takes it for markup.
  EXPECT_EQ(
      WebState(table, footer, "telquist board", At(5)),
      R"({"title":"telquist board","broker":"amqp://127.0.0.1:5672/","connected":true,)"
      R"("problem":"","seen":9,"skipped":1,"lastTopology":null,"silentSince":null,"sites":1,)"
      R"("rows":[{"site":"c.1.n.2.p.3.pbx.4","number":"101","name":"Alice","status":"DIALING",)"
      R"("changed":1800000004000,"calls":[{"peer":"102","direction":"to",)"
      R"("since":1800000004000,"witnessed":true}],"facts":{}},)"
      R"({"site":"c.1.n.2.p.3.pbx.4","number":"102","name":"\u003cb\u003eBob\u003c/b\u003e",)"
      R"("status":"IDLE","changed":1800000000000,"calls":[],"facts":{}}]})");

  // Silent past staleAfter, counted from the start while no device list came.
  const std::string silent = WebState(table, footer, "t", At(61));
  EXPECT_NE(silent.find(R"("silentSince":1800000000000)"), std::string::npos) << silent;
  (void)table.Apply({std::string(kSite), TopologyMessage{{{"101", "Alice"}, {"102", "Bob"}}}},
                    At(61));
  EXPECT_NE(WebState(table, footer, "t", At(62)).find(R"("silentSince":null)"), std::string::npos);
}

TEST(BoardWebStateTest, AvailabilityIsAFactOfItsDeviceOnceKnown) {
  StatusTable table;
  (void)table.Apply(
      {std::string(kSite), FullInfoMessage{{{"101", "Alice"}, {"102", "Bob"}},
                                           {{"101", "IDLE", {}}, {"102", "IDLE", {}}}}},
      At(0));
  (void)table.Apply({std::string(kSite), AvailabilityMessage{{"102", false, "unreachable"}}},
                    At(1));
  const Footer footer{"amqp://127.0.0.1:5672/", true, "", 2, 0, At(0), std::chrono::seconds(60)};

  const std::string state = WebState(table, footer, "t", At(2));
  EXPECT_NE(state.find(R"("number":"101","name":"Alice","status":"IDLE","changed":1800000000000,)"
                       R"("calls":[],"facts":{}})"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("calls":[],"facts":{"available":false,"reason":"unreachable"}})"),
            std::string::npos)
      << state;
}

TEST(BoardWebStateTest, NowGoesInFront) {
  EXPECT_EQ(WithNow(R"({"a":1})", At(1)), R"({"now":1800000001000,"a":1})");
  EXPECT_EQ(WithNow("{}", At(1)), R"({"now":1800000001000})");
}

}  // namespace
}  // namespace telquist::board
