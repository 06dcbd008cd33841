#include "domain/live_channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/channel_table.hpp"
#include "support/ami_capture.hpp"

namespace telquist::domain {
namespace {

using telquist::testing::CaptureMessages;
using telquist::testing::EventsOf;

// The CoreShowChannel events a real PBX sent in answer to the query with `actionId`.
std::vector<core::EventMap> Listed(const std::string& actionId) {
  std::vector<core::EventMap> channels;
  for (core::EventMap& event : EventsOf(CaptureMessages("endpoint-query"), "CoreShowChannel")) {
    if (event.at("ActionID") == actionId) channels.push_back(std::move(event));
  }
  return channels;
}

// A real PBX's answer during an answered call 101 -> 102: the callee's channel, then the
// caller's, both up and in one bridge.
TEST(RebuildStatuses, RecordedAnswers) {
  EXPECT_TRUE(RebuildStatuses(Listed("ch-idle")).empty());

  const std::vector<core::EventMap> call = Listed("ch-call");
  ASSERT_EQ(call.size(), 2u);
  const RebuiltStatuses expected = {
      {"101", {"101", "TALKING", {{"1797302732.0", "101", {"102", "101"}}}}},
      {"102", {"102", "TALKING", {{"1797302732.1", "101", {"102", "101"}}}}},
  };
  EXPECT_EQ(RebuildStatuses(call), expected);
}

// One channel in the shape of the recorded answer, with the fields that tell a call's phase.
core::EventMap Channel(const std::string& name, const std::string& state,
                       const std::string& connected, const std::string& uniqueid,
                       const std::string& linkedid, const std::string& application,
                       const std::string& bridge = {}) {
  core::EventMap channel = Listed("ch-call").at(1);
  channel["Channel"] = name;
  channel["ChannelState"] = state;
  channel["ConnectedLineNum"] = connected;
  channel["Uniqueid"] = uniqueid;
  channel["Linkedid"] = linkedid;
  channel["Application"] = application;
  channel["BridgeId"] = bridge;
  return channel;
}

struct PhaseCase {
  const char* name;
  std::vector<core::EventMap> channels;
  RebuiltStatuses expected;
};

TEST(RebuildStatuses, CallPhases) {
  const std::vector<PhaseCase> cases = {
      {"caller dials, callee rings",
       {Channel("PJSIP/101-00000000", "4", "102", "10.0", "10.0", "Dial"),
        Channel("PJSIP/102-00000001", "5", "101", "10.1", "10.0", "AppDial")},
       {{"101", {"101", "DIALING", {{"10.0", "101", {"102", "101"}}}}},
        {"102", {"102", "RINGING", {{"10.1", "101", {"102", "101"}}}}}}},
      // Before the callee rings the events would only have listed its call.
      {"callee channel not ringing yet",
       {Channel("PJSIP/101-00000000", "4", "102", "10.0", "10.0", "Dial"),
        Channel("PJSIP/102-00000001", "0", "101", "10.1", "10.0", "AppDial")},
       {{"101", {"101", "DIALING", {{"10.0", "101", {"102", "101"}}}}},
        {"102", {"102", "IDLE", {{"10.1", "101", {"102", "101"}}}}}}},
      // Answered: the bridge follows at once; until then the phone shows what it showed ringing.
      {"callee answered, not bridged yet",
       {Channel("PJSIP/102-00000001", "6", "101", "10.1", "10.0", "AppDial")},
       {{"102", {"102", "RINGING", {{"10.1", "101", {"102", "101"}}}}}}},
      // Still in the dialplan: no call yet, as the events would have had none before the dial.
      {"caller before its dial",
       {Channel("PJSIP/101-00000000", "4", "<unknown>", "10.0", "10.0", "Playback")},
       {}},
      // The dial has begun but no other side is known yet: one call, nobody named.
      {"caller in its dial, the other side unknown",
       {Channel("PJSIP/101-00000000", "4", "<unknown>", "10.0", "10.0", "Dial")},
       {{"101", {"101", "DIALING", {{"10.0", "101", {"", "101"}}}}}}},
      // A ring group: one call for the caller, named after the first phone rung, until one
      // answers; every phone rung is RINGING with its call, named after its device.
      {"ring group",
       {Channel("PJSIP/101-00000000", "4", "<unknown>", "10.0", "10.0", "Dial"),
        Channel("PJSIP/102-00000001", "5", "101", "10.1", "10.0", "AppDial"),
        Channel("PJSIP/103-00000002", "5", "101", "10.2", "10.0", "AppDial")},
       {{"101", {"101", "DIALING", {{"10.0", "101", {"102", "101"}}}}},
        {"102", {"102", "RINGING", {{"10.1", "101", {"102", "101"}}}}},
        {"103", {"103", "RINGING", {{"10.2", "101", {"103", "101"}}}}}}},
      // 101 talks to 102 while 103's call rings on its second line: talking is the stronger.
      {"second call rings on a talking device",
       {Channel("PJSIP/101-0000000a", "5", "103", "20.11", "20.10", "AppDial"),
        Channel("PJSIP/103-00000009", "4", "101", "20.10", "20.10", "Dial"),
        Channel("PJSIP/102-00000001", "6", "101", "20.2", "20.1", "AppDial", "b1"),
        Channel("PJSIP/101-00000000", "6", "102", "20.1", "20.1", "Dial", "b1")},
       {{"101",
         {"101", "TALKING", {{"20.1", "101", {"102", "101"}}, {"20.11", "103", {"101", "103"}}}}},
        {"102", {"102", "TALKING", {{"20.2", "101", {"102", "101"}}}}},
        {"103", {"103", "DIALING", {{"20.10", "103", {"101", "103"}}}}}}},
      // A conference: every member bridged, nobody dialled, no other side known.
      {"conference member",
       {Channel("PJSIP/101-00000000", "6", "<unknown>", "30.1", "30.1", "ConfBridge", "c1")},
       {{"101", {"101", "TALKING", {{"30.1", "101", {"", "101"}}}}}}},
      // A call from an outside line: its channel is of another technology and is left out; the
      // device's channel was not the one that started the call.
      {"outside caller",
       {Channel("SIP/trunk-00000003", "6", "101", "30.3", "30.3", "Dial", "b2"),
        Channel("PJSIP/101-00000004", "6", "0612345678", "30.4", "30.3", "AppDial", "b2")},
       {{"101", {"101", "TALKING", {{"30.4", "0612345678", {"101", "0612345678"}}}}}}},
      {"numbers ordered as numbers, not text",
       {Channel("PJSIP/104-00000010", "4", "105", "40.10", "40.10", "Dial"),
        Channel("PJSIP/104-00000009", "4", "106", "40.9", "40.9", "Dial")},
       {{"104",
         {"104", "DIALING", {{"40.9", "104", {"106", "104"}}, {"40.10", "104", {"105", "104"}}}}}}},
      {"channels without a device",
       {Channel("PJSIP/anonymous", "4", "", "50.1", "50.1", "Dial"),
        Channel("Local/101@internal-00000001;1", "6", "", "50.2", "50.2", "", "b3")},
       {}},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RebuildStatuses(c.channels), c.expected);
  }
}

// A device with several lines shows what its user did last. The channel list cannot tell which
// line changed last, so a rebuild that finds the same channels keeps the order the events gave
// them, and changes nothing.
TEST(ChannelTable, RebuildKeepsWhatChangedLast) {
  // 101 dials 103 while a call from 102 rings on its other line; then it answers that one.
  const ChannelFacts ringing{"PJSIP/101-00000001", "60.1", "60.0", 5, "101", "102"};
  const ChannelFacts caller{"PJSIP/102-00000000", "60.0", "60.0", 4, "102", ""};
  const ChannelFacts dialing{"PJSIP/101-00000003", "60.3", "60.3", 4, "101", ""};
  const ChannelFacts dialled{"PJSIP/103-00000004", "60.4", "60.3", 0, "103", "101"};
  ChannelTable table;
  EXPECT_EQ(table.DialBegin(caller, ringing), (std::vector<std::string>{"102", "101"}));
  EXPECT_EQ(table.Status("101").Status, "RINGING");
  EXPECT_EQ(table.DialBegin(dialing, dialled), (std::vector<std::string>{"101", "103"}));
  EXPECT_EQ(table.Status("101").Status, "DIALING");
  EXPECT_EQ(table.BridgeEnter(ringing, "b1"), std::vector<std::string>{"101"});
  const DeviceStatus expected{
      "101", "TALKING", {{"60.1", "102", {"101", "102"}}, {"60.3", "101", {"103", "101"}}}};
  EXPECT_EQ(table.Status("101"), expected);

  const std::vector<core::EventMap> listed = {
      Channel("PJSIP/102-00000000", "4", "101", "60.0", "60.0", "Dial", "b1"),
      Channel("PJSIP/101-00000001", "6", "102", "60.1", "60.0", "AppDial", "b1"),
      Channel("PJSIP/101-00000003", "4", "<unknown>", "60.3", "60.3", "Dial"),
      Channel("PJSIP/103-00000004", "0", "101", "60.4", "60.3", "AppDial")};
  // Read alone, the list has no order of changes: the lines count in the order of creation.
  EXPECT_EQ(ChannelTable::FromList(listed).Status("101").Status, "DIALING");
  table.Replace(ChannelTable::FromList(listed));
  EXPECT_EQ(table.Status("101"), expected);

  EXPECT_EQ(table.Hangup(ringing), std::vector<std::string>{"101"});
  EXPECT_EQ(table.Hangup({"", "60.9", "", std::nullopt, "", ""}), std::vector<std::string>{});
  EXPECT_EQ(table.Status("101").Status, "DIALING");
  EXPECT_EQ(table.Status("101").Calls.size(), 1u);
}

}  // namespace
}  // namespace telquist::domain
