#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// Publishes the topology and every device's status. Await it at once: it reads the logger until
// it completes.
using HeartBeatFunc = std::function<asio::awaitable<void>(const core::Logger& logger)>;

HeartBeatFunc NewHeartBeatUseCase(std::shared_ptr<repository::PBXRepository> repo);

}  // namespace telquist::usecase
