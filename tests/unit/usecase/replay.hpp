#pragma once
// Recorded PBX sessions replayed through the use cases on the real repository, as the processing
// loop runs them, and what that publishes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_map.hpp"
#include "core/logger.hpp"
#include "domain/device.hpp"
#include "repository/pbx.hpp"
#include "support/recording_publisher.hpp"
#include "usecase/bridge_enter.hpp"
#include "usecase/channel_update.hpp"
#include "usecase/device_state_change.hpp"
#include "usecase/dial_begin.hpp"
#include "usecase/hangup.hpp"

namespace telquist::usecase::testing {

// Every message of a PBX session (AMI bytes, CR LF kept) as an event map, in order.
std::vector<core::EventMap> ParseSession(std::string_view bytes);

// A file of the fixtures folder, whole.
std::string ReadFixture(const std::string& path);

// The use cases on one repository with the phone book 101, 102, 103, fed event after event.
class Replay {
 public:
  Replay();

  // Runs `event` through the use case that the processing loop picks for its "Event" (the
  // loop's own choice is tested with the loop; the same names here).
  void Feed(const core::EventMap& event);
  void FeedAll(const std::vector<core::EventMap>& events);

  // Every message published so far as "ROUTING-KEY BODY", one per line; each call id replaced
  // by "U" and the number of its first appearance, so that sessions recorded at another time
  // compare equal.
  std::string Published() const;

  const repository::StatusTable& Statuses() const { return repo->DevicesStatus(); }

  core::Logger logger;
  std::vector<std::string> warnings;
  ::telquist::testing::RecordingPublisher publisher;
  std::shared_ptr<repository::PBXRepository> repo;
  DialBeginFunc dialBegin;
  HangupFunc hangup;
  DeviceStateChangeFunc deviceStateChange;
  BridgeEnterFunc bridgeEnter;
  ChannelUpdateFunc channelUpdate;
};

}  // namespace telquist::usecase::testing
