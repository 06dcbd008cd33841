/*
 * Sends a heartbeat in single steps: Start hands over the topology, then the caller repeats Next
 * until it returns false. HeartBeatProgress, owned by the caller, carries the position from one
 * step to the next.
 */
#include "usecase/heartbeat.hpp"

#include <utility>

namespace telquist::usecase {
namespace {

struct heartBeatUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<bool> Start(const core::Logger& logger) const {
    const auto error = co_await repo->ProcessTopology();
    if (error) {
      logger.Warn("can not HEARTBEAT", core::LogField::Err(*error));
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> Next(const core::Logger& logger, HeartBeatProgress& progress) const {
    if (!progress.statusesSent) {
      auto sent = co_await repo->ProcessNextHeartBeatStatus(progress.lastSent);
      if (!sent) {
        logger.Warn("can not HEARTBEAT", core::LogField::Err(sent.error()));
        co_return false;
      }
      if (*sent) {
        progress.lastSent = std::move(**sent);
        co_return true;
      }
      // No status is left. The cursor must be cleared, or the availabilities would start from the
      // last status's phone number. The same call goes on to the first availability: after three
      // statuses, the fourth call sends it.
      progress.statusesSent = true;
      progress.lastSent.reset();
    }
    auto sent = co_await repo->ProcessNextHeartBeatAvailability(progress.lastSent);
    if (!sent) {
      logger.Warn("can not HEARTBEAT", core::LogField::Err(sent.error()));
      co_return false;
    }
    if (!*sent) co_return false;
    progress.lastSent = std::move(**sent);
    co_return true;
  }
};

}  // namespace

HeartBeatFunc NewHeartBeatUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  // `.Start` is initialised first, so it copies the pointer before `.Next` moves it.
  return HeartBeatFunc{
      .Start = [useCase = heartBeatUseCase{repo}](
                   const core::Logger& logger) { return useCase.Start(logger); },
      .Next = [useCase = heartBeatUseCase{std::move(repo)}](
                  const core::Logger& logger,
                  HeartBeatProgress& progress) { return useCase.Next(logger, progress); },
  };
}

}  // namespace telquist::usecase
