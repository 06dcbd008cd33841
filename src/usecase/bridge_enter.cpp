#include "usecase/bridge_enter.hpp"

#include <utility>

#include "domain/bridge_enter.hpp"

namespace telquist::usecase {
namespace {

struct bridgeEnterUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<void> Execute(const core::Logger& logger, const core::EventMap& event) const {
    auto record = domain::NewBridgeEnter(event);
    if (!record) {
      logger.Warn("cannot decode BRIDGE_ENTER event", core::LogField::Object("event", event),
                  core::LogField::Err(record.error()));
      co_return;
    }
    const auto error = co_await repo->ProcessBridgeEnter(*record);
    if (error) {
      logger.Warn("cannot process BRIDGE_ENTER event", core::LogField::Object("event", event),
                  core::LogField::Err(*error));
    }
  }
};

}  // namespace

BridgeEnterFunc NewBridgeEnterUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [useCase = bridgeEnterUseCase{std::move(repo)}](const core::Logger& logger,
                                                         const core::EventMap& event) {
    return useCase.Execute(logger, event);
  };
}

}  // namespace telquist::usecase
