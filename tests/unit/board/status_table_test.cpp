#include "status_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

CallRecord CallOf(std::string id, std::string caller, std::string callee) {
  return {std::move(id), caller, {callee, caller}};
}

Message Status(std::string number, std::string status, std::vector<CallRecord> calls = {},
               std::string_view site = kSite) {
  return {std::string(site),
          StatusMessage{{std::move(number), std::move(status), std::move(calls)}}};
}

Message Snapshot(std::vector<StatusRecord> statuses) {
  return {std::string(kSite), FullInfoMessage{{{"101", "Alice"}, {"102", "Bob"}, {"103", "Carol"}},
                                              std::move(statuses)}};
}

std::vector<std::string> Numbers(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows)
    out.push_back(row.number + "=" + row.status);
  return out;
}

TEST(BoardStatusTableTest, AnAnsweredCallAsTheServicePublishesIt) {
  StatusTable table;
  auto changed =
      table.Apply(Snapshot({{"101", "IDLE", {}}, {"102", "IDLE", {}}, {"103", "IDLE", {}}}), At(0));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(Numbers(*changed), (std::vector<std::string>{"101=IDLE", "102=IDLE", "103=IDLE"}));

  const CallRecord c1 = CallOf("u1", "101", "102"), c2 = CallOf("u2", "101", "102");
  // Each published status, and whether it is a change the line mode prints.
  const struct {
    Message message;
    bool change;
  } steps[] = {
      {Status("101", "DIALING", {c1}), true},  {Status("102", "IDLE", {c2}), true},
      {Status("102", "RINGING", {c2}), true},  {Status("101", "DIALING", {c1}), false},
      {Status("102", "RINGING", {c2}), false}, {Status("102", "TALKING", {c2}), true},
      {Status("101", "TALKING", {c1}), true},  {Status("101", "IDLE"), true},
      {Status("101", "IDLE"), false},          {Status("102", "IDLE"), true},
  };
  int second = 1;
  for (const auto& step : steps) {
    changed = table.Apply(step.message, At(second++));
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->size(), step.change ? 1u : 0u) << second;
    if (second == 8) {  // both talking: the caller calls out, the callee was called
      const auto rows = RowsOf(table);
      EXPECT_EQ(rows[0].calls.at(0).direction, Direction::kOutgoing);
      EXPECT_EQ(rows[0].calls.at(0).peer, "102");
      EXPECT_EQ(rows[1].calls.at(0).direction, Direction::kIncoming);
      EXPECT_EQ(rows[1].calls.at(0).peer, "101");
      // Since the call began, not since the last change of status.
      EXPECT_EQ(rows[1].calls.at(0).since, At(2));
      EXPECT_TRUE(rows[1].calls.at(0).witnessed);
      EXPECT_EQ(rows[1].changed, At(6));
    }
  }
  EXPECT_EQ(Numbers(RowsOf(table)), (std::vector<std::string>{"101=IDLE", "102=IDLE", "103=IDLE"}));
  EXPECT_EQ(RowsOf(table)[0].name, "Alice");
  EXPECT_EQ(RowsOf(table)[0].changed, At(8));
}

TEST(BoardStatusTableTest, ACallUnderWayAtTheFirstStatusWasNotSeenBeginning) {
  StatusTable table;
  ASSERT_TRUE(table.Apply(Snapshot({{"101", "TALKING", {CallOf("u1", "101", "102")}}}), At(5)));
  const RowCall call = RowsOf(table)[0].calls.at(0);
  EXPECT_FALSE(call.witnessed);
  EXPECT_EQ(call.since, At(5));
  // The same call in a later status keeps when it was first seen.
  ASSERT_TRUE(table.Apply(Status("101", "TALKING", {CallOf("u1", "101", "102")}), At(9)));
  EXPECT_EQ(RowsOf(table)[0].calls.at(0).since, At(5));
}

TEST(BoardStatusTableTest, DeviceListsDecideTheSitesRowsAndHeartbeat) {
  StatusTable table;
  ASSERT_TRUE(table.Apply(Status("999", "IDLE"), At(0)));
  ASSERT_TRUE(table.Apply(Status("5", "IDLE", {}, "c.9.n.9.p.9.pbx.9"), At(0)));
  EXPECT_EQ(table.SiteCount(), 2u);
  EXPECT_FALSE(table.LastTopology().has_value());

  ASSERT_TRUE(
      table.Apply({std::string(kSite), TopologyMessage{{{"20", "Dan"}, {"101", "Alice"}}}}, At(3)));
  EXPECT_EQ(table.LastTopology(), At(3));
  // 999 is no longer listed; the other site's row stays; numbers sort by value within a site.
  std::vector<std::string> rows;
  for (const Row& row : RowsOf(table))
    rows.push_back(row.site + " " + row.number + " " + row.name);
  EXPECT_EQ(rows,
            (std::vector<std::string>{"c.1.n.2.p.3.pbx.4 20 Dan", "c.1.n.2.p.3.pbx.4 101 Alice",
                                      "c.9.n.9.p.9.pbx.9 5 "}));
  EXPECT_EQ(RowsOf(table)[0].status, "");  // listed, no status yet
}

TEST(BoardStatusTableTest, RowsSortBySiteThenNumberValueThenText) {
  StatusTable table;
  for (const char* number : {"9", "1a", "10", "a", "011", "100", "-1", "2"}) {
    ASSERT_TRUE(table.Apply(Status(number, "IDLE"), At(0)));
  }
  ASSERT_TRUE(table.Apply(Status("1", "IDLE", {}, "c.0.n.0.p.0.pbx.0"), At(0)));
  std::vector<std::string> order;
  for (const Row& row : RowsOf(table))
    order.push_back(row.number);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "9", "10", "011", "100", "-1", "1a", "a"}));
}

TEST(BoardStatusTableTest, RefusesAMessageThatWouldGrowItPastItsLimit) {
  StatusTable table;
  std::vector<DeviceRecord> devices;
  devices.reserve(kMaxRows);
  for (std::size_t i = 0; i < kMaxRows; ++i)
    devices.push_back({std::to_string(i), "x"});
  ASSERT_TRUE(table.Apply({std::string(kSite), TopologyMessage{devices}}, At(0)));
  const auto refused = table.Apply(Status("new", "IDLE"), At(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "too many devices");
  EXPECT_EQ(RowsOf(table).size(), kMaxRows);
  EXPECT_TRUE(table.Apply(Status("7", "TALKING"), At(1)).has_value());  // a known row still changes
}

TEST(BoardStatusTableTest, OddCallsAreShownAsTheySay) {
  StatusTable table;
  const std::vector<CallRecord> calls = {{"a", "", {"101"}}, {"b", "555", {}}, {"c", "101", {}}};
  ASSERT_TRUE(table.Apply(Status("101", "TALKING", calls), At(0)));
  const Row row = RowsOf(table)[0];
  ASSERT_EQ(row.calls.size(), 3u);
  EXPECT_EQ(row.calls[0].direction, Direction::kUnknown);
  EXPECT_EQ(row.calls[0].peer, "");
  EXPECT_EQ(row.calls[1].direction, Direction::kIncoming);
  EXPECT_EQ(row.calls[1].peer, "555");
  EXPECT_EQ(row.calls[2].direction, Direction::kOutgoing);
  EXPECT_EQ(row.calls[2].peer, "");
}

Message Availability(std::string number, bool available, std::string reason) {
  return {std::string(kSite),
          AvailabilityMessage{{std::move(number), available, std::move(reason)}}};
}

// The board shows the mark of a device that cannot be reached: only a change of that mark (or of
// its reason while marked) is a change the line mode prints; the status stays as it was.
TEST(BoardStatusTableTest, AvailabilityMarksADeviceBesideItsStatus) {
  StatusTable table;
  ASSERT_TRUE(table.Apply(Snapshot({{"101", "IDLE", {}}, {"102", "TALKING", {}}}), At(0)));
  const struct {
    Message message;
    bool change;
  } steps[] = {
      {Availability("102", true, "reachable"), false},
      {Availability("102", false, "unreachable"), true},
      {Availability("102", false, "unreachable"), false},
      {Availability("102", false, "unregistered"), true},
      {Availability("102", true, "unqualified"), true},
      {Availability("102", true, "reachable"), false},
  };
  for (const auto& step : steps) {
    const auto changed = table.Apply(step.message, At(1));
    ASSERT_TRUE(changed.has_value());
    const auto& record = std::get<AvailabilityMessage>(step.message.content).availability;
    SCOPED_TRACE(record.reason);
    EXPECT_EQ(changed->size(), step.change ? 1U : 0U);
    const Row& row = table.AllRows().at(RowKey{std::string(kSite), "102"});
    EXPECT_EQ(row.available, record.available);
    EXPECT_EQ(row.reason, record.reason);
    EXPECT_EQ(row.status, "TALKING");
  }
}

}  // namespace
}  // namespace telquist::board
