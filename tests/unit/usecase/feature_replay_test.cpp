// The PBX features of the recorded sessions, replayed through the use cases: at the moment the
// PBX listed its channels (the answer "ch-mid") and at the end, every device's last published
// status must be what the rule makes of the PBX's own list (every device IDLE, no calls, at the
// end). Set TELQUIST_RECORD_PUBLISHED to a folder to write each feature's messages there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "domain/live_channels.hpp"
#include "json/writer.hpp"
#include "replay.hpp"
#include "support/ami_capture.hpp"
#include "usecase/resync.hpp"

namespace telquist::usecase {
namespace {

using testing::ParseSession;
using testing::Replay;

std::string Json(const domain::DeviceStatus& status) {
  std::string out;
  json::Writer writer(out);
  domain::WriteJSON(writer, status);
  return out;
}

// Each phone's last published status, IDLE with no calls for one never published.
std::map<std::string, std::string> LastPublished(const Replay& replay) {
  std::map<std::string, std::string> last;
  for (const char* number : {"101", "102", "103"})
    last[number] = Json({number, "IDLE", {}});
  for (const auto& message : replay.publisher.published) {
    const std::string key = message.RoutingKey;
    const std::size_t end = key.rfind(".device_status");
    const std::size_t begin = key.rfind(".d.", end) + 3;
    last[key.substr(begin, end - begin)] = message.Body;
  }
  return last;
}

// What the rule makes of a channel list, for the phone book's phones.
std::map<std::string, std::string> Truth(const std::vector<core::EventMap>& channels) {
  const domain::RebuiltStatuses rebuilt = domain::RebuildStatuses(channels);
  std::map<std::string, std::string> truth;
  for (const char* number : {"101", "102", "103"}) {
    const auto it = rebuilt.find(number);
    truth[number] =
        Json(it != rebuilt.end() ? it->second : domain::DeviceStatus{number, "IDLE", {}});
  }
  return truth;
}

class FeatureReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(FeatureReplay, AgreesWithThePbxsChannelListAndEndsIdle) {
  const std::string name = GetParam();
  const auto messages = ParseSession(telquist::testing::ReadCapture(name));
  std::vector<core::EventMap> listed;
  std::size_t answeredAt = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto id = messages[i].find("ActionID");
    if (id == messages[i].end() || id->second != "ch-mid") continue;
    if (messages[i].contains("Response")) answeredAt = std::min(answeredAt, i);
    const auto event = messages[i].find("Event");
    if (event != messages[i].end() && event->second == "CoreShowChannel") {
      listed.push_back(messages[i]);
    }
  }
  ASSERT_LT(answeredAt, messages.size()) << "no ch-mid answer";
  ASSERT_FALSE(listed.empty());

  Replay replay;
  for (std::size_t i = 0; i < answeredAt; ++i)
    replay.Feed(messages[i]);
  const std::size_t atMid = replay.publisher.published.size();
  EXPECT_EQ(LastPublished(replay), Truth(listed)) << "at the channel list";
  // The live table and the list agree: a rebuild from the list publishes nothing.
  const ResyncFunc resync = NewResyncUseCase(replay.repo);
  replay.publisher.Run([](const ResyncFunc& resync, const core::Logger& logger,
                          const std::vector<core::EventMap>& channels)
                           -> asio::awaitable<std::optional<core::Error>> {
    co_await resync(logger, channels);
    co_return std::nullopt;
  }(resync, replay.logger, listed));
  EXPECT_EQ(replay.publisher.published.size(), atMid) << "the rebuild changed a status";

  for (std::size_t i = answeredAt; i < messages.size(); ++i)
    replay.Feed(messages[i]);
  EXPECT_EQ(LastPublished(replay), Truth({})) << "at the end";
  EXPECT_TRUE(replay.warnings.empty()) << replay.warnings.front();

  if (const char* record = std::getenv("TELQUIST_RECORD_PUBLISHED")) {
    std::ofstream out(std::string(record) + "/" + name + ".txt", std::ios::binary);
    out << replay.Published() << "-- truth at ch-mid\n";
    for (const auto& [number, status] : Truth(listed))
      out << status << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, FeatureReplay,
                         ::testing::Values("feature-ringgroup", "feature-originate",
                                           "feature-blindxfer", "feature-pickup", "feature-atxfer",
                                           "feature-hold", "feature-conference"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name.erase(0, name.find('-') + 1);
                           return name;
                         });

// A caller the rebuild lists while its channel is still in the dialplan (state 4, the other side
// unknown) and whose DialBegin comes after the answer: one call, never two, and the device idle
// once the call is over, ready for the next one.
TEST(RebuildRace, CallerListedBeforeItsDialHasTheCallOnce) {
  const auto call = ParseSession(telquist::testing::ReadCapture("call-answered"));
  core::EventMap listed;
  for (const core::EventMap& event : call) {
    const auto kind = event.find("Event");
    if (kind == event.end() || kind->second != "Newchannel") continue;
    listed = event;
    break;
  }
  ASSERT_EQ(listed.at("ChannelState"), "4");
  ASSERT_EQ(listed.at("ConnectedLineNum"), "<unknown>");
  listed["Event"] = "CoreShowChannel";
  listed["Application"] = "Dial";
  listed["ApplicationData"] = "PJSIP/102,15";
  listed["BridgeId"] = "";

  Replay replay;
  const ResyncFunc resync = NewResyncUseCase(replay.repo);
  replay.publisher.Run(
      [](const ResyncFunc& resync, const core::Logger& logger,
         std::vector<core::EventMap> channels) -> asio::awaitable<std::optional<core::Error>> {
        co_await resync(logger, channels);
        co_return std::nullopt;
      }(resync, replay.logger, {listed}));
  replay.FeedAll(call);
  for (const auto& message : replay.publisher.published) {
    EXPECT_LE(std::count(message.Body.begin(), message.Body.end(), '{'), 2) << message.Body;
  }
  EXPECT_EQ(replay.Statuses().at("101"), (domain::DeviceStatus{"101", "IDLE", {}}));

  // A call refused at once afterwards leaves nothing behind.
  replay.FeedAll(ParseSession(telquist::testing::ReadCapture("call-busy")));
  EXPECT_EQ(replay.Statuses().at("101"), (domain::DeviceStatus{"101", "IDLE", {}}));
  EXPECT_EQ(LastPublished(replay).at("101"), Json({"101", "IDLE", {}}));
}

}  // namespace
}  // namespace telquist::usecase
