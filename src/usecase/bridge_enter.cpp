/*
 * Turns one BRIDGE_ENTER event into a repository update by handing its decoder, repository
 * operation and warnings to the shared event runner.
 */
#include "usecase/bridge_enter.hpp"

#include <utility>

#include "domain/bridge_enter.hpp"
#include "usecase/event_use_case.hpp"

namespace telquist::usecase {
namespace {

constexpr EventWarnings kWarnings{
    .decodeFailed = "cannot decode BRIDGE_ENTER event",
    .processFailed = "cannot process BRIDGE_ENTER event",
};

}  // namespace

BridgeEnterFunc NewBridgeEnterUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [repo = std::move(repo)](const core::Logger& logger, const core::EventMap& event) {
    // The awaitable refers to the repository, so the callable must outlive it.
    return RunEventUseCase(*repo, logger, event, &domain::NewBridgeEnter,
                           &repository::PBXRepository::ProcessBridgeEnter, kWarnings);
  };
}

}  // namespace telquist::usecase
