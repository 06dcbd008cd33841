#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "base/event_map.hpp"
#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// Decodes a ContactStatus, PeerStatus or DeviceStateChange event as what it says of a device's
// reachability and runs it through the repository; failures end in one warning. Await it at
// once: it reads the logger and the event until it completes.
using ReachFunc =
    std::function<asio::awaitable<void>(const core::Logger& logger, const core::EventMap& event)>;

// Every device's availability from the PBX's answer to PJSIPShowEndpoints (its EndpointList
// events; the other messages are passed over), published. Await it at once.
using EndpointListFunc = std::function<asio::awaitable<void>(
    const core::Logger& logger, const std::vector<core::EventMap>& answer)>;

ReachFunc NewReachUseCase(std::shared_ptr<repository::PBXRepository> repo);
EndpointListFunc NewEndpointListUseCase(std::shared_ptr<repository::PBXRepository> repo);

}  // namespace telquist::usecase
