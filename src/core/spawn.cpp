#include "core/spawn.hpp"

#include <asio/co_spawn.hpp>
#include <utility>

#include "task/spawn.hpp"

namespace telquist::core {

void SpawnTask(const asio::any_io_executor& executor, asio::awaitable<void> task, TaskReport report,
               std::shared_ptr<const void> keepAlive) {
  task::Spawn(executor, std::move(task),
              [executor, report = std::move(report),
               keepAlive = std::move(keepAlive)](const std::string& what) {
                report.logger.Error(report.name + " failed", LogField::String("error", what));
                if (!report.errors) return;
                // Like any sender on an error queue, this one may wait for ever; nothing is lost
                // by that.
                asio::co_spawn(executor,
                               report.errors->Send(Error(report.name + " failed: " + what)),
                               [](const std::exception_ptr&, bool) {});
              });
}

}  // namespace telquist::core
