#include "usecase/device_state_change.hpp"

#include <utility>

#include "domain/device_state_change.hpp"

namespace telquist::usecase {
namespace {

struct deviceStateChangeUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<void> Execute(const core::Logger& logger, const core::EventMap& event) const {
    auto record = domain::NewDeviceStateChange(event);
    if (!record) {
      logger.Warn("cannot decode DEVICE_STATE_CHANGE event", core::LogField::Object("event", event),
                  core::LogField::Err(record.error()));
      co_return;
    }
    if (!*record) co_return;  // not a PJSIP device
    const auto error = co_await repo->ProcessDeviceStateChange(**record);
    if (error) {
      logger.Warn("cannot process DEVICE_STATE_CHANGE event",
                  core::LogField::Object("event", event), core::LogField::Err(*error));
    }
  }
};

}  // namespace

DeviceStateChangeFunc NewDeviceStateChangeUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [useCase = deviceStateChangeUseCase{std::move(repo)}](const core::Logger& logger,
                                                               const core::EventMap& event) {
    return useCase.Execute(logger, event);
  };
}

}  // namespace telquist::usecase
