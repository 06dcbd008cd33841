#include "replay.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/ami_capture.hpp"

namespace telquist::pbxsim {
namespace {

// Of a session with logins, queries and a call, only the unasked call events remain, each exactly
// as recorded.
TEST(ReplayTest, KeepsOnlyUnaskedEventsVerbatim) {
  const std::string recording = telquist::testing::ReadCapture("endpoint-query");
  const auto events = SplitRecordedEvents(recording);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().starts_with("Event: Newchannel\r\n")) << events.front();
  int dials = 0;
  for (const std::string& event : events) {
    EXPECT_NE(recording.find(event), std::string::npos);
    EXPECT_TRUE(event.starts_with("Event: ")) << event;
    EXPECT_TRUE(event.ends_with("\r\n\r\n"));
    EXPECT_EQ(event.find("ActionID:"), std::string::npos) << event;
    EXPECT_FALSE(event.starts_with("Event: FullyBooted"));
    EXPECT_FALSE(event.starts_with("Event: SuccessfulAuth"));
    dials += event.starts_with("Event: DialBegin\r\n");
  }
  EXPECT_EQ(dials, 1);
}

// A PBX restart brings a second greeting in the middle of the bytes, and a Shutdown: neither is an
// event to replay.
TEST(ReplayTest, SkipsGreetingsAndTheSessionsOwnEvents) {
  const auto events = SplitRecordedEvents(telquist::testing::ReadCapture("pbx-restart"));
  for (const std::string& event : events) {
    EXPECT_EQ(event.find("Asterisk Call Manager"), std::string::npos) << event;
    EXPECT_FALSE(event.starts_with("Event: Shutdown")) << event;
  }
  EXPECT_TRUE(SplitRecordedEvents("Asterisk Call Manager/11.0.0\r\n").empty());
  // A recording cut short loses its unfinished last event.
  EXPECT_EQ(SplitRecordedEvents("Event: Hangup\r\nUniqueid: 1.1\r\n\r\nEvent: Ha"),
            (std::vector<std::string>{"Event: Hangup\r\nUniqueid: 1.1\r\n\r\n"}));
}

TEST(ReplayTest, AMissingFileIsAFailureWithItsReason) {
  const auto events = LoadRecordedEvents("/nonexistent/recording.txt");
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error(), "cannot read /nonexistent/recording.txt: No such file or directory");
}

}  // namespace
}  // namespace telquist::pbxsim
