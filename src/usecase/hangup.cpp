/*
 * Connects the hangup decoder to the repository's hangup operation; decoding, processing and the
 * warnings on failure run in the shared event runner.
 */
#include "usecase/hangup.hpp"

#include <utility>

#include "domain/hangup.hpp"
#include "usecase/event_use_case.hpp"

namespace telquist::usecase {
namespace {

constexpr EventWarnings kWarnings{
    .decodeFailed = "cannot decode HANGUP event",
    .processFailed = "cannot process HANGUP event",
};

}  // namespace

HangupFunc NewHangupUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  // Co-owns the repository, which lives at least as long as the callable.
  return [repo = std::move(repo)](const core::Logger& logger, const core::EventMap& event) {
    return RunEventUseCase(*repo, logger, event, &domain::NewHangup,
                           &repository::PBXRepository::ProcessHangup, kWarnings);
  };
}

}  // namespace telquist::usecase
