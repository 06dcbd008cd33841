#include "usecase/heartbeat.hpp"

#include <utility>

namespace telquist::usecase {
namespace {

struct heartBeatUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<void> Execute(const core::Logger& logger) const {
    const auto error = co_await repo->ProcessHeartBeat();
    if (error) {
      logger.Warn("can not HEARTBEAT", core::LogField::Err(*error));
    }
  }
};

}  // namespace

HeartBeatFunc NewHeartBeatUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [useCase = heartBeatUseCase{std::move(repo)}](const core::Logger& logger) {
    return useCase.Execute(logger);
  };
}

}  // namespace telquist::usecase
