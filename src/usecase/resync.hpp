#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "base/event_map.hpp"
#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// Rebuilds every device's status and calls from the PBX's live channels (its CoreShowChannel
// events) and publishes the statuses that changed. Await it at once: it reads its arguments
// until it completes.
using ResyncFunc = std::function<asio::awaitable<void>(
    const core::Logger& logger, const std::vector<core::EventMap>& channels)>;

ResyncFunc NewResyncUseCase(std::shared_ptr<repository::PBXRepository> repo);

}  // namespace telquist::usecase
