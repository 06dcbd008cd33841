/*
 * Has the repository send the full snapshot to the given origins and turns a failure into one
 * warning, so callers get no error back.
 */
#include "usecase/fullinfo.hpp"

#include <utility>

namespace telquist::usecase {
namespace {

struct fullInfoUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<void> Execute(const core::Logger& logger,
                                std::vector<repository::DeliveryPtr> origins) const {
    // Moved, not copied: the coroutine's own parameter owns the origins, so they outlive the
    // caller's vector.
    const auto error = co_await repo->ProcessFullInfo(std::move(origins));
    if (error) {
      logger.Warn("cannot send FULL_INFO message", core::LogField::Err(*error));
    }
  }
};

}  // namespace

FullInfoFunc NewFullInfoUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [useCase = fullInfoUseCase{std::move(repo)}](
             const core::Logger& logger, std::vector<repository::DeliveryPtr> origins) {
    return useCase.Execute(logger, std::move(origins));
  };
}

}  // namespace telquist::usecase
