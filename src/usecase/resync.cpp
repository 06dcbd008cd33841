/*
 * Rebuilds the channel table from the PBX's channel list and hands it to the repository; a failure
 * ends in one warning.
 */
#include "usecase/resync.hpp"

#include <utility>

#include "domain/channel_table.hpp"

namespace telquist::usecase {
namespace {

struct ResyncUseCase {
  std::shared_ptr<repository::PBXRepository> repo;

  asio::awaitable<void> Execute(const core::Logger& logger,
                                const std::vector<core::EventMap>& channels) const {
    domain::ChannelTable rebuilt = domain::ChannelTable::FromList(channels);
    // Counts the events handed in, not the channels that the table keeps.
    logger.Info("rebuilding device statuses from pbx channels",
                core::LogField::Int("channels", static_cast<std::int64_t>(channels.size())));
    // The finished table is moved in by one call: nothing reaches the repository before the whole
    // list has been read.
    const auto error = co_await repo->ProcessRebuild(std::move(rebuilt));
    if (error) logger.Warn("cannot rebuild device statuses", core::LogField::Err(*error));
  }
};

}  // namespace

ResyncFunc NewResyncUseCase(std::shared_ptr<repository::PBXRepository> repo) {
  return [useCase = ResyncUseCase{std::move(repo)}](const core::Logger& logger,
                                                    const std::vector<core::EventMap>& channels) {
    return useCase.Execute(logger, channels);
  };
}

}  // namespace telquist::usecase
