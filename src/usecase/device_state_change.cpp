#include "usecase/device_state_change.hpp"

#include <utility>

#include "domain/device_state_change.hpp"
#include "usecase/event_use_case.hpp"

namespace telquist::usecase {
namespace {

// Events about a device that is not a PJSIP device decode to nothing and are left alone.
constexpr EventWarnings kWarnings{
    .decodeFailed = "cannot decode DEVICE_STATE_CHANGE event",
    .processFailed = "cannot process DEVICE_STATE_CHANGE event",
};

}  // namespace

DeviceStateChangeFunc NewDeviceStateChangeUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [repo = std::move(repo)](const core::Logger& logger, const core::EventMap& event) {
    return RunEventUseCase(*repo, logger, event, &domain::NewDeviceStateChange,
                           &repository::PBXRepository::ProcessDeviceStateChange, kWarnings);
  };
}

}  // namespace telquist::usecase
