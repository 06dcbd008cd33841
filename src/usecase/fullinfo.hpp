#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// Publishes the full snapshot, built once, as one message per origin: each answers its request,
// or none (an empty origin: the PBX connection was established). Await it at once: it reads the
// logger until it completes.
using FullInfoFunc = std::function<asio::awaitable<void>(
    const core::Logger& logger, std::vector<repository::DeliveryPtr> origins)>;

FullInfoFunc NewFullInfoUseCase(std::shared_ptr<repository::PBXRepository> repo);

}  // namespace telquist::usecase
