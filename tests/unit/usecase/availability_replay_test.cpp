// The recorded contact that goes unreachable and comes back, replayed through the use cases with
// availability on: the login's list, every change, the heartbeat, in order; and the pace of a
// flapping contact.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "replay.hpp"
#include "support/ami_capture.hpp"

namespace telquist::usecase {
namespace {

using namespace std::chrono_literals;
using testing::ParseSession;
using testing::Replay;

// The PBX's answer to PJSIPShowEndpoints in the endpoint capture: 101, 102, 103, each with its
// contact, "Not in use".
std::vector<core::EventMap> EndpointListAnswer() {
  std::vector<core::EventMap> answer;
  for (core::EventMap& message : ParseSession(telquist::testing::ReadCapture("endpoint-query"))) {
    const auto id = message.find("ActionID");
    if (id != message.end() && id->second == "q-all") answer.push_back(std::move(message));
  }
  return answer;
}

core::EventMap Peer(const std::string& device, const std::string& status) {
  return {{"Event", "PeerStatus"},
          {"ChannelType", "PJSIP"},
          {"Peer", "PJSIP/" + device},
          {"PeerStatus", status}};
}

constexpr std::string_view kKey = "c.1.n.2.p.3.pbx.4.d.";

std::string Availability(const std::string& device, bool available, const std::string& reason,
                         const std::string& since) {
  return std::string(kKey) + device + R"(.device_availability {"phone_number":")" + device +
         R"(","available":)" + (available ? "true" : "false") + R"(,"reason":")" + reason +
         R"(","since":"2026-12-15T02:40:)" + since + "Z\"}\n";
}

std::string Status103() {
  return std::string(kKey) +
         R"(103.device_status {"phone_number":"103","status":"IDLE","calls":[]})" + "\n";
}

TEST(AvailabilityReplay, RecordedContactLostAndRegainedGivesTheLoginListEachChangeAndTheHeartbeat) {
  Replay replay(true);
  replay.ListEndpoints(EndpointListAnswer());
  // The PBX qualified the contact every few seconds: the replay lets 2 s pass before each message.
  for (const core::EventMap& message :
       ParseSession(telquist::testing::ReadCapture("device-qualify"))) {
    replay.Advance(2s);
    replay.Feed(message);
  }
  replay.HeartBeat();

  std::string want;
  // The login: every device from the PBX's list, in phone-number order.
  want += Availability("101", true, "reachable", "00.000");
  want += Availability("102", true, "reachable", "00.000");
  want += Availability("103", true, "reachable", "00.000");
  // PeerStatus Unreachable; the DeviceStateChange UNAVAILABLE and the ContactStatus Unreachable
  // after it say the same: only the status the DeviceStateChange has always published.
  want += Availability("103", false, "unreachable", "10.000");
  want += Status103();
  want += Availability("103", true, "reachable", "16.000");
  want += Status103();  // NOT_INUSE
  want += Availability("103", false, "unreachable", "22.000");
  want += Status103();
  want += Availability("103", true, "reachable", "28.000");
  want += Status103();
  // Qualify turned off: still available, since the same moment, for another reason.
  want += Availability("103", true, "unqualified", "28.000");
  // The heartbeat: the topology, the statuses, then the availabilities.
  want += std::string(kKey).substr(0, std::string(kKey).size() - 2) +
          R"(topology {"devices":[)"
          R"({"phone_number":"101","fullname":"","location_id":"","location_type":"","type":""},)"
          R"({"phone_number":"102","fullname":"","location_id":"","location_type":"","type":""},)"
          R"({"phone_number":"103","fullname":"","location_id":"","location_type":"","type":""}]})"
          "\n";
  for (const char* device : {"101", "102", "103"}) {
    want += std::string(kKey) + device + R"(.device_status {"phone_number":")" + device +
            R"(","status":"IDLE","calls":[]})" + "\n";
  }
  want += Availability("101", true, "reachable", "00.000");
  want += Availability("102", true, "reachable", "00.000");
  want += Availability("103", true, "unqualified", "28.000");
  EXPECT_EQ(replay.Published(), want);
  EXPECT_TRUE(replay.warnings.empty());
}

TEST(AvailabilityReplay, AFlappingContactGoesOutOncePerSecondAndItsLastStateAlways) {
  Replay replay(true);
  replay.ListEndpoints(EndpointListAnswer());
  replay.Advance(2s);
  replay.publisher.published.clear();
  // Five changes in 400 ms: the first goes at once, the rest wait out the second.
  const char* flaps[] = {"Unreachable", "Reachable", "Unreachable", "Reachable", "Unreachable"};
  for (const char* status : flaps) {
    replay.Feed(Peer("102", status));
    replay.Advance(100ms);
  }
  EXPECT_EQ(replay.Published(), Availability("102", false, "unreachable", "02.000"));
  replay.Advance(500ms);  // 1 s after the first
  EXPECT_EQ(replay.Published(), Availability("102", false, "unreachable", "02.000") +
                                    Availability("102", false, "unreachable", "02.400"));
  // Back within the next second: held again, and sent when it is over.
  replay.Feed(Peer("102", "Reachable"));
  replay.Advance(900ms);
  EXPECT_EQ(replay.publisher.published.size(), 2U);
  replay.Advance(100ms);
  ASSERT_EQ(replay.publisher.published.size(), 3U);
  EXPECT_EQ(replay.publisher.published.back().Body,
            R"({"phone_number":"102","available":true,"reason":"reachable",)"
            R"("since":"2026-12-15T02:40:03.000Z"})");
  // Quiet for a second: the next change goes at once.
  replay.Advance(2s);
  replay.Feed(Peer("102", "Unreachable"));
  EXPECT_EQ(replay.publisher.published.size(), 4U);
}

TEST(AvailabilityReplay, OffByDefaultTheRecordingPublishesOnlyTheStatuses) {
  Replay replay;
  replay.FeedAll(ParseSession(telquist::testing::ReadCapture("device-qualify")));
  EXPECT_EQ(replay.Published(), Status103() + Status103() + Status103() + Status103());
}

}  // namespace
}  // namespace telquist::usecase
