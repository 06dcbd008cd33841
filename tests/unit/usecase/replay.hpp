#pragma once
// Recorded PBX sessions replayed through the use cases on the real repository, as the processing
// loop runs them, and what that publishes.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_map.hpp"
#include "core/logger.hpp"
#include "domain/device.hpp"
#include "repository/pbx.hpp"
#include "support/recording_publisher.hpp"
#include "usecase/availability.hpp"
#include "usecase/bridge_enter.hpp"
#include "usecase/channel_update.hpp"
#include "usecase/device_state_change.hpp"
#include "usecase/dial_begin.hpp"
#include "usecase/hangup.hpp"
#include "usecase/heartbeat.hpp"

namespace telquist::usecase::testing {

// Every message of a PBX session (AMI bytes, CR LF kept) as an event map, in order.
std::vector<core::EventMap> ParseSession(std::string_view bytes);

// A file of the fixtures folder, whole.
std::string ReadFixture(const std::string& path);

// The use cases on one repository with the phone book 101, 102, 103, fed event after event.
class Replay {
 public:
  // With `availability`, the events availability is read from go to its use case too, as the
  // loop sends them with `asterisk.availability` on; the clocks are the replay's own (Advance),
  // the wall clock starting at kReplayStart.
  explicit Replay(bool availability = false);

  // Runs `event` through the use case that the processing loop picks for its "Event" (the
  // loop's own choice is tested with the loop; the same names here).
  void Feed(const core::EventMap& event);
  void FeedAll(const std::vector<core::EventMap>& events);
  // The login's endpoint list: the PBX's whole answer to PJSIPShowEndpoints.
  void ListEndpoints(const std::vector<core::EventMap>& answer);
  // A whole heartbeat, step after step.
  void HeartBeat();
  // Moves the replay's clocks on; then the availabilities held back that are due go out.
  void Advance(std::chrono::steady_clock::duration by);

  // Every message published so far as "ROUTING-KEY BODY", one per line; each call id replaced
  // by "U" and the number of its first appearance, so that sessions recorded at another time
  // compare equal.
  std::string Published() const;

  const repository::StatusTable& Statuses() const { return repo->DevicesStatus(); }

  static constexpr std::chrono::sys_seconds kReplayStart{std::chrono::seconds(1'797'302'400)};

  std::chrono::steady_clock::time_point now;
  core::Logger logger;
  std::vector<std::string> warnings;
  ::telquist::testing::RecordingPublisher publisher;
  std::shared_ptr<repository::PBXRepository> repo;
  DialBeginFunc dialBegin;
  HangupFunc hangup;
  DeviceStateChangeFunc deviceStateChange;
  BridgeEnterFunc bridgeEnter;
  ChannelUpdateFunc channelUpdate;
  ReachFunc reach;  // none without availability
  EndpointListFunc endpointList;
  HeartBeatFunc heartbeat;
};

}  // namespace telquist::usecase::testing
