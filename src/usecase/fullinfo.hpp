#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// Publishes the full snapshot, answering `origin` when a request asked for it (none when the PBX
// connection was established). Await it at once: it reads the logger until it completes.
using FullInfoFunc = std::function<asio::awaitable<void>(const core::Logger& logger,
                                                         repository::DeliveryPtr origin)>;

FullInfoFunc NewFullInfoUseCase(std::shared_ptr<repository::PBXRepository> repo);

}  // namespace telquist::usecase
