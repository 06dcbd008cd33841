#include <fmt/core.h>
#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <exception>

#include "core/running_components.hpp"
#include "core/select.hpp"
#include "core/service_record.hpp"
#include "core/spawn.hpp"
#include "task/spawn.hpp"

namespace telquist::core {
namespace {

using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

// A component's run with its account on the core's counter closed whichever way it ends, also for
// a run that does not close it itself (Done a second time changes nothing).
asio::awaitable<void> guardedRun(std::shared_ptr<RunningComponents> run,
                                 asio::awaitable<void> initialize) {
  const RunDone done(std::move(run));
  co_await std::move(initialize);
}

// Starts one component's run on a coroutine of its own. An exception that escapes the run is a
// fault of the component; it becomes the component's error, so that the service stops (or fails
// to start) as for any other error.
void startRun(const asio::any_io_executor& executor, const ComponentPtr& component,
              std::shared_ptr<RunningComponents> running, SignalPtr ready, SignalPtr stop,
              ChannelPtr<Error> errors) {
  auto run = RunningComponents::ForOneRun(std::move(running));
  auto initialize = component->Initialize(run, std::move(ready), std::move(stop), errors);
  SpawnTask(
      executor, guardedRun(run, std::move(initialize)),
      TaskReport{fmt::format("component [{}]", component->ID()), component->Logger(), errors});
}

}  // namespace

asio::awaitable<std::optional<ExitStatusError>> service::bootstrapInternal() {
  const auto executor = co_await asio::this_coro::executor;

  logger.Info("bootstrapping service components...");
  auto sequence = computeBootstrapSequence();
  if (!sequence) co_return std::move(sequence.error());
  logger.Info(fmt::format("bootstrap sequence: {}", fmt::join(*sequence, ", ")));

  const auto errors = MakeChannel<Error>(executor, 0);
  const auto running = std::make_shared<RunningComponents>(executor);

  for (const std::string& id : *sequence) {
    auto found = Component(id);
    if (!found) co_return ExitStatusError(1, std::move(found.error()));
    const ComponentPtr component = std::move(*found);
    const auto ready = MakeChannel<Empty>(executor, 1);
    logger.Info(fmt::format("initializing component [{}]...", component->ID()));
    startRun(executor, component, running, ready, shutdownCh, errors);

    // Ready is an item or the closing of `ready`. An error taken here, even one that arrived
    // together with ready, is a start failure: it must not be dropped.
    auto [readyGot, errorGot] = co_await Select(*ready, *errors);
    if (errorGot.item) co_return ExitStatusError(1, std::move(*errorGot.item));
    logger.Info(fmt::format("component initialized [{}]", component->ID()));
  }
  logger.Info("service bootstrap completed");
  // Only from here on are the signals taken; until now they keep their default effect. Taken
  // before readiness is announced: a manager may stop the service the moment it learns of it.
  // SIGHUP asks a daemon to reload, which this one cannot (the configuration is read once, the
  // log has no file to reopen): stopping for it would leave the site unwatched, and the unit
  // restarts no orderly stop. So it is ignored, with a word.
  signals = std::make_unique<asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP);
  if (notifier) {
    notifier->Send("READY=1");
    SpawnTask(executor, notify::Watch(notifier, shutdownCh),
              TaskReport{"service manager watchdog", logger, errors});
  }

  std::optional<Error> failure;
  for (;;) {
    auto [order, signalEc, signalNumber, errorEc, error] =
        co_await make_parallel_group(signals->async_wait(deferred), errors->AsyncReceive(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (!errorEc) {
      failure = std::move(error);
      logger.Error("caught service error", LogField::Err(*failure));
    } else if (!signalEc && signalNumber == SIGHUP) {
      logger.Warn(kHangupIgnored);
      continue;
    }
    break;
  }

  if (notifier) notifier->Send("STOPPING=1");
  Shutdown();
  logger.Info("waiting for shutdown to complete...");
  co_await running->WaitZero();
  logger.Info("shutdown completed");

  // A stop that an error caused is a failure of the service, whatever the stop itself did.
  if (failure) co_return ExitStatusError(1, std::move(*failure));
  co_return std::nullopt;
}

std::optional<ExitStatusError> RunUntilDone(asio::io_context& io,
                                            asio::awaitable<std::optional<ExitStatusError>> task) {
  std::optional<ExitStatusError> result;
  io.restart();
  asio::co_spawn(io, std::move(task),
                 [&io, &result](std::exception_ptr failure, std::optional<ExitStatusError> value) {
                   if (failure) {
                     result.emplace(1, Error(fmt::format("unexpected failure: {}",
                                                         task::DescribeException(failure))));
                   } else {
                     result = std::move(value);
                   }
                   io.stop();
                 });
  io.run();
  return result;
}

}  // namespace telquist::core
