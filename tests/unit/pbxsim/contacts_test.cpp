#include "contacts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "blocks.hpp"
#include "replies.hpp"
#include "support/ami_capture.hpp"

namespace telquist::pbxsim {
namespace {

using testing::Fields;
using testing::Get;
using testing::Keys;
using testing::SplitBlocks;

// Event, the state it carries: what the service reads of a contact's coming and going.
std::vector<std::string> Told(const std::string& bytes) {
  std::vector<std::string> told;
  for (const Fields& block : SplitBlocks(bytes)) {
    const std::string event = Get(block, "Event");
    if (event != "PeerStatus" && event != "ContactStatus" && event != "DeviceStateChange") continue;
    told.push_back(event + " " + Get(block, "PeerStatus") + Get(block, "ContactStatus") +
                   Get(block, "State"));
  }
  return told;
}

// A contact lost and back, as the recording's first round: the same events, headers and order.
TEST(ContactsTest, LostAndBackTellWhatTheRecordedPbxTold) {
  Switchboard board({{"101", "Alice"}, {"102", "Bob"}, {"103", "Carol"}});
  const Endpoint& phone = board.Endpoints()[2];
  const std::string lost = ContactLost(board, phone);
  EXPECT_FALSE(board.Reachable("103"));
  EXPECT_EQ(ContactLost(board, phone), "");  // lost already: nothing more to tell
  const std::string back = ContactBack(board, phone);
  EXPECT_TRUE(board.Reachable("103"));
  EXPECT_EQ(ContactBack(board, phone), "");

  const std::string recording = telquist::testing::ReadCapture("device-qualify");
  std::vector<std::string> recorded = Told(recording);
  recorded.resize(6);  // the first round: lost, then back
  std::vector<std::string> ours = Told(lost);
  const std::vector<std::string> ourBack = Told(back);
  ours.insert(ours.end(), ourBack.begin(), ourBack.end());
  EXPECT_EQ(ours, recorded);

  std::vector<Fields> recordedBlocks = SplitBlocks(recording);
  for (const Fields& block : SplitBlocks(lost + back)) {
    const auto same =
        std::find_if(recordedBlocks.begin(), recordedBlocks.end(),
                     [&](const Fields& r) { return Get(r, "Event") == Get(block, "Event"); });
    ASSERT_NE(same, recordedBlocks.end()) << Get(block, "Event");
    EXPECT_EQ(Keys(block), Keys(*same)) << Get(block, "Event");
    if (Get(block, "Event") != "DeviceStateChange") {
      EXPECT_EQ(Get(block, "URI").empty(), Get(*same, "URI").empty());
    }
  }
  EXPECT_EQ(Get(SplitBlocks(lost)[2], "URI"), "sip:103@127.0.0.1:5073");
}

// While the contact does not answer, the device is UNAVAILABLE: in the endpoint list, and no call
// moves its state; once back, its state is its calls' again.
TEST(ContactsTest, AnUnreachableDeviceIsUnavailableUntilItAnswers) {
  Switchboard board({{"101", "Alice"}, {"102", "Bob"}});
  (void)ContactLost(board, board.Endpoints()[1]);
  EXPECT_EQ(board.Adjust("102", 1, 0), std::nullopt);
  EXPECT_EQ(board.DeviceState("102"), "UNAVAILABLE");
  const std::vector<Fields> list = SplitBlocks(EndpointList(board, "q"));
  EXPECT_EQ(Get(list[1], "DeviceState"), "Not in use");
  EXPECT_EQ(Get(list[2], "DeviceState"), "Unavailable");
  const std::vector<Fields> back = SplitBlocks(ContactBack(board, board.Endpoints()[1]));
  EXPECT_EQ(Get(back.back(), "State"), "RINGING");
}

}  // namespace
}  // namespace telquist::pbxsim
