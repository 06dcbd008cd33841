/*
 * Connects availability reports to the repository along two paths. A single event runs through the
 * shared event use case, with its own warning texts; an endpoint list is first reduced to the
 * entries that yield a report and then handed over in one call. Failure to process a list is
 * logged and goes no further.
 */
#include "usecase/availability.hpp"

#include <optional>
#include <utility>

#include "domain/availability.hpp"
#include "usecase/event_use_case.hpp"

namespace telquist::usecase {
namespace {

constexpr EventWarnings kWarnings{
    .decodeFailed = "cannot decode AVAILABILITY event",
    .processFailed = "cannot process AVAILABILITY event",
};

// `repo` is taken by value so the suspended coroutine keeps it alive; `logger` and `answer` are
// references and must outlive the wait.
asio::awaitable<void> endpointList(std::shared_ptr<repository::PBXRepository> repo,
                                   const core::Logger& logger,
                                   const std::vector<core::EventMap>& answer) {
  std::vector<domain::ReachReport> listed;
  for (const core::EventMap& message : answer) {
    if (auto report = domain::ListedEndpoint(message)) listed.push_back(std::move(*report));
  }
  // Runs even when `listed` is empty, since devices absent from the list become unknown.
  const auto error = co_await repo->ProcessEndpointList(listed);
  if (error) logger.Warn("cannot process the endpoint list", core::LogField::Err(*error));
}

}  // namespace

ReachFunc NewReachUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [repo = std::move(repo)](const core::Logger& logger, const core::EventMap& event) {
    return RunEventUseCase(*repo, logger, event, &domain::NewReachReport,
                           &repository::PBXRepository::ProcessReach, kWarnings);
  };
}

EndpointListFunc NewEndpointListUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [repo = std::move(repo)](const core::Logger& logger,
                                  const std::vector<core::EventMap>& answer) {
    return endpointList(repo, logger, answer);
  };
}

}  // namespace telquist::usecase
