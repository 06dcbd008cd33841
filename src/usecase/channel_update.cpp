/*
 * Pairs the channel-update decoder with the repository operation for its record, so that the
 * shared runner can carry one event from map to repository.
 */
#include "usecase/channel_update.hpp"

#include <utility>

#include "domain/channel_update.hpp"
#include "usecase/event_use_case.hpp"

namespace telquist::usecase {
namespace {

constexpr EventWarnings kWarnings{
    .decodeFailed = "cannot decode CHANNEL_UPDATE event",
    .processFailed = "cannot process CHANNEL_UPDATE event",
};

}  // namespace

ChannelUpdateFunc NewChannelUpdateUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  // Not a coroutine itself: it only forwards the runner's awaitable.
  return [repo = std::move(repo)](const core::Logger& logger, const core::EventMap& event) {
    return RunEventUseCase(*repo, logger, event, &domain::NewChannelUpdate,
                           &repository::PBXRepository::ProcessChannelUpdate, kWarnings);
  };
}

}  // namespace telquist::usecase
