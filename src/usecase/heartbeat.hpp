#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// Where a heartbeat under way stands between its steps.
struct HeartBeatProgress {
  std::optional<std::string> lastSent;  // the phone number of the last status or availability sent
  bool statusesSent = false;            // every status is out: the availabilities follow
};

// The topology, every device's status, then every known device's availability, in steps that the
// loop interleaves with its other work. Await each step at once: it reads the logger until it
// completes.
struct HeartBeatFunc {
  // Hands over the topology. True when the heartbeat is under way: its statuses follow.
  std::function<asio::awaitable<bool>(const core::Logger& logger)> Start;
  // Hands over the next status (or availability) of the heartbeat and moves `progress` past it.
  // False once the heartbeat is over: every status sent, the publisher gone, or a failure (logged).
  std::function<asio::awaitable<bool>(const core::Logger& logger, HeartBeatProgress& progress)>
      Next;
};

HeartBeatFunc NewHeartBeatUseCase(std::shared_ptr<repository::PBXRepository> repo);

}  // namespace telquist::usecase
