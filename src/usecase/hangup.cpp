#include "usecase/hangup.hpp"

#include <utility>

#include "domain/hangup.hpp"

namespace telquist::usecase {
namespace {

struct hangupUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<void> Execute(const core::Logger& logger, const core::EventMap& event) const {
    auto record = domain::NewHangup(event);
    if (!record) {
      logger.Warn("cannot decode HANGUP event", core::LogField::Object("event", event),
                  core::LogField::Err(record.error()));
      co_return;
    }
    const auto error = co_await repo->ProcessHangup(*record);
    if (error) {
      logger.Warn("cannot process HANGUP event", core::LogField::Object("event", event),
                  core::LogField::Err(*error));
    }
  }
};

}  // namespace

HangupFunc NewHangupUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [useCase = hangupUseCase{std::move(repo)}](const core::Logger& logger,
                                                    const core::EventMap& event) {
    return useCase.Execute(logger, event);
  };
}

}  // namespace telquist::usecase
