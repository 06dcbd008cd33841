#include "usecase/dial_begin.hpp"

#include <utility>

#include "domain/dial_begin.hpp"

namespace telquist::usecase {
namespace {

struct dialBeginUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<void> Execute(const core::Logger& logger, const core::EventMap& event) const {
    auto record = domain::NewDialBegin(event);
    if (!record) {
      logger.Warn("cannot decode DIAL_BEGIN event", core::LogField::Object("event", event),
                  core::LogField::Err(record.error()));
      co_return;
    }
    const auto error = co_await repo->ProcessDialBegin(*record);
    if (error) {
      logger.Warn("cannot process DIAL_BEGIN event", core::LogField::Object("event", event),
                  core::LogField::Err(*error));
    }
  }
};

}  // namespace

DialBeginFunc NewDialBeginUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [useCase = dialBeginUseCase{std::move(repo)}](const core::Logger& logger,
                                                       const core::EventMap& event) {
    return useCase.Execute(logger, event);
  };
}

}  // namespace telquist::usecase
