#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "core/channel.hpp"
#include "core/logger.hpp"

namespace telquist::core {

// Who hears of a task that failed. An exception escaping a task is a fault of its component: the
// text is logged ("<name> failed", error=<text>) and becomes the component's error
// "<name> failed: <text>", so the service stops as for any other error instead of running on
// without the task. Without `errors` the failure is only logged.
struct TaskReport {
  std::string name;
  Logger logger;
  ChannelPtr<Error> errors;
};

// Starts `task` on a coroutine of its own (`task::Spawn`) and reports its failure as above.
// `keepAlive` is held until the task has ended.
void SpawnTask(const asio::any_io_executor& executor, asio::awaitable<void> task, TaskReport report,
               std::shared_ptr<const void> keepAlive = nullptr);

}  // namespace telquist::core
