#include "call.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "blocks.hpp"
#include "support/ami_capture.hpp"

namespace telquist::pbxsim {
namespace {

using testing::Fields;
using testing::Get;
using testing::Keys;
using testing::SplitBlocks;

using testing::kAnsweredCall101To102;
using testing::Seen;

// What the service reads of a call: its four kinds of events, and whom each names.
std::vector<Seen> CallEvents(const std::vector<Fields>& blocks) {
  static const std::set<std::string> kRead = {"DialBegin", "DeviceStateChange", "BridgeEnter",
                                              "Hangup"};
  std::vector<Seen> seen;
  for (const Fields& block : blocks) {
    const std::string event = Get(block, "Event");
    if (!kRead.contains(event)) continue;
    if (event == "DeviceStateChange") {
      seen.emplace_back(event, Get(block, "Device"), Get(block, "State"));
    } else {
      seen.emplace_back(event, Get(block, "CallerIDNum"), Get(block, "DestCallerIDNum"));
    }
  }
  return seen;
}

std::string AnsweredCall(Switchboard& board) {
  Call call(board, board.Endpoints()[0], board.Endpoints()[1]);
  std::string events = call.Dial();
  events += call.Answer();
  events += call.HangUp();
  return events;
}

// The recorded call 101 -> 102 is the model: the same events the service reads, in the same order.
TEST(CallTest, AnsweredCallTellsWhatTheRecordedCallTold) {
  Switchboard board({{"101", "Alice"}, {"102", "Bob"}});
  const auto ours = SplitBlocks(AnsweredCall(board));
  const auto recorded = SplitBlocks(telquist::testing::ReadCapture("call-answered"));
  EXPECT_EQ(CallEvents(ours), CallEvents(recorded));
  EXPECT_EQ(CallEvents(ours), kAnsweredCall101To102);
}

// Every kind of event we write has the recorded event's headers, in the recorded order.
TEST(CallTest, EachEventHasTheRecordedHeadersInOrder) {
  Switchboard board({{"101", "Alice"}, {"102", "Bob"}});
  std::map<std::string, std::vector<std::string>> recordedKeys;
  for (const Fields& block : SplitBlocks(telquist::testing::ReadCapture("call-answered"))) {
    recordedKeys.try_emplace(Get(block, "Event"), Keys(block));
  }
  std::set<std::string> kinds;
  for (const Fields& block : SplitBlocks(AnsweredCall(board))) {
    const std::string event = Get(block, "Event");
    kinds.insert(event);
    ASSERT_TRUE(recordedKeys.contains(event)) << event;
    EXPECT_EQ(Keys(block), recordedKeys[event]) << event;
  }
  EXPECT_GE(kinds.size(), 15u) << "the call lacks the noise a PBX makes";
}

// The identifiers tie the events together as the service relies on: the channels of DialBegin
// are the ones that enter the bridge and hang up, and a second call gets fresh ones.
TEST(CallTest, IdentifiersLinkTheEventsOfOneCallOnly) {
  Switchboard board({{"101", "Alice"}, {"102", "Bob"}});
  const auto first = SplitBlocks(AnsweredCall(board));
  const auto second = SplitBlocks(AnsweredCall(board));
  const auto byEvent = [](const std::vector<Fields>& blocks, const std::string& event) {
    std::vector<Fields> out;
    for (const Fields& block : blocks) {
      if (Get(block, "Event") == event) out.push_back(block);
    }
    return out;
  };
  const Fields dial = byEvent(first, "DialBegin").at(0);
  const auto hangups = byEvent(first, "Hangup");
  const auto bridged = byEvent(first, "BridgeEnter");
  ASSERT_EQ(hangups.size(), 2u);
  ASSERT_EQ(bridged.size(), 2u);
  EXPECT_EQ(Get(hangups[0], "Uniqueid"), Get(dial, "Uniqueid"));
  EXPECT_EQ(Get(hangups[1], "Uniqueid"), Get(dial, "DestUniqueid"));
  EXPECT_EQ(Get(bridged[0], "Uniqueid"), Get(dial, "DestUniqueid"));
  EXPECT_EQ(Get(bridged[1], "Uniqueid"), Get(dial, "Uniqueid"));
  EXPECT_EQ(Get(bridged[0], "BridgeUniqueid"), Get(bridged[1], "BridgeUniqueid"));
  EXPECT_EQ(Get(dial, "DestLinkedid"), Get(dial, "Uniqueid"));
  EXPECT_NE(Get(dial, "Uniqueid"), Get(dial, "DestUniqueid"));

  const Fields again = byEvent(second, "DialBegin").at(0);
  EXPECT_NE(Get(again, "Uniqueid"), Get(dial, "Uniqueid"));
  EXPECT_NE(Get(again, "Channel"), Get(dial, "Channel"));
  EXPECT_TRUE(board.Channels().empty());
}

// A device's state is reported only when it really changes, as the PBX does: with two calls at
// once, the busy caller is not reported again, and a callee already in a call rings "in use".
TEST(CallTest, OverlappingCallsReportOnlyRealDeviceStateChanges) {
  Switchboard board({{"101", "Alice"}, {"102", "Bob"}, {"103", "Phone 103"}});
  const auto& e = board.Endpoints();
  Call first(board, e[0], e[1]);
  first.Dial();
  first.Answer();
  Call second(board, e[2], e[0]);
  const auto seenSecond = CallEvents(SplitBlocks(second.Dial()));
  EXPECT_EQ(seenSecond, (std::vector<Seen>{{"DialBegin", "103", "101"},
                                           {"DeviceStateChange", "PJSIP/101", "RINGINUSE"},
                                           {"DeviceStateChange", "PJSIP/103", "INUSE"}}));
  EXPECT_EQ(board.Channels().size(), 4u);
  EXPECT_EQ(board.ActiveChannels("101"), 2);

  Call third(board, e[0], e[2]);
  const auto seenThird = CallEvents(SplitBlocks(third.Dial()));
  // 101 stays ringing and in use, so only 103, busy calling, is reported: it now rings too.
  EXPECT_EQ(seenThird, (std::vector<Seen>{{"DialBegin", "101", "103"},
                                          {"DeviceStateChange", "PJSIP/103", "RINGINUSE"}}));
}

}  // namespace
}  // namespace telquist::pbxsim
