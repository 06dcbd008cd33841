/*
 * Supplies what is specific to DIAL_BEGIN (decoder, repository operation, warning texts) and
 * leaves the control flow to the shared event runner.
 */
#include "usecase/dial_begin.hpp"

#include <utility>

#include "domain/dial_begin.hpp"
#include "usecase/event_use_case.hpp"

namespace telquist::usecase {
namespace {

constexpr EventWarnings kWarnings{
    .decodeFailed = "cannot decode DIAL_BEGIN event",
    .processFailed = "cannot process DIAL_BEGIN event",
};

}  // namespace

DialBeginFunc NewDialBeginUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [repo = std::move(repo)](const core::Logger& logger, const core::EventMap& event) {
    // Decoder and operation must agree on the record type, or this fails to compile.
    return RunEventUseCase(*repo, logger, event, &domain::NewDialBegin,
                           &repository::PBXRepository::ProcessDialBegin, kWarnings);
  };
}

}  // namespace telquist::usecase
