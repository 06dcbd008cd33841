#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "base/event_map.hpp"
#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// Decodes a channel update (Newstate, NewConnectedLine, DialEnd, BridgeLeave) and runs it through
// the repository; failures end in one warning. Await it at once: it reads the logger and the event
// until it completes.
using ChannelUpdateFunc =
    std::function<asio::awaitable<void>(const core::Logger& logger, const core::EventMap& event)>;

ChannelUpdateFunc NewChannelUpdateUseCase(std::shared_ptr<repository::PBXRepository> repo);

}  // namespace telquist::usecase
