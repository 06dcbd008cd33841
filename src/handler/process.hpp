#pragma once
// The handler's processing loop; the handler's own, declared here for its tests.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/loop_pulse.hpp"
#include "component/asterisk/asterisk.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/channel.hpp"
#include "core/logger.hpp"
#include "handler/requests.hpp"
#include "repository/pbx.hpp"
#include "usecase/availability.hpp"
#include "usecase/bridge_enter.hpp"
#include "usecase/channel_update.hpp"
#include "usecase/device_state_change.hpp"
#include "usecase/dial_begin.hpp"
#include "usecase/fullinfo.hpp"
#include "usecase/hangup.hpp"
#include "usecase/heartbeat.hpp"
#include "usecase/resync.hpp"

namespace telquist::handler {

inline constexpr std::size_t kDeliveryQueueCapacity = 10;
inline constexpr std::string_view kEndpointListFailed = "cannot list the PBX's endpoints";

// Everything the loop works with, given by the handler.
struct Loop {
  core::Logger logger;
  // The service's name: the broker consumer's tag.
  std::string consumerTag;
  asterisk::PBXPtr pbx;
  rabbitmqbroker::BrokerPtr broker;
  std::shared_ptr<repository::PBXRepository> repository;
  core::SignalPtr stop;
  core::ChannelPtr<core::Error> errors;
  std::chrono::steady_clock::duration interval;

  // The use cases, on `repository`: WireUseCases sets them.
  usecase::DialBeginFunc dialBegin{};
  usecase::HangupFunc hangup{};
  usecase::DeviceStateChangeFunc deviceStateChange{};
  usecase::BridgeEnterFunc bridgeEnter{};
  // Newstate, NewConnectedLine, DialEnd and BridgeLeave: how the PBX's channels move on.
  usecase::ChannelUpdateFunc channelUpdate{};
  usecase::FullInfoFunc fullInfo{};
  usecase::HeartBeatFunc heartbeat{};
  // Rebuilds the statuses from the PBX after each login, before its snapshot; none: no rebuild.
  usecase::ResyncFunc resync{};
  // Each device's availability from ContactStatus, PeerStatus and DeviceStateChange, and from the
  // PBX's endpoint list after each login (after the rebuild, before the snapshot); none: off.
  usecase::ReachFunc reach{};
  usecase::EndpointListFunc endpointList{};

  // Stamped around every wait for work, for the service manager's watchdog; none without one.
  std::shared_ptr<notify::LoopPulse> pulse = nullptr;
  // Between two self-checks against the PBX's live channels; zero: none.
  std::chrono::steady_clock::duration resyncInterval{};
};

// Which of the optional use cases a site runs.
struct UseCaseSwitches {
  // The rebuild from the PBX's channel list after each login.
  bool resync = false;
  // Each device's availability.
  bool availability = false;
};

// Every use case of `loop` on its repository, the optional ones as `switches` say: the one wiring
// of the handler and its tests.
void WireUseCases(Loop& loop, UseCaseSwitches switches);

// Wires the PBX's event stream, the broker's consumer and publisher and the repository together,
// then hands every tick, request and event to its use case, one at a time, until `stop` closes. A
// heartbeat's statuses go out one per turn, between the requests and events taken meanwhile.
asio::awaitable<void> process(Loop loop);

}  // namespace telquist::handler
