/*
 * Derives statuses through a temporary ChannelTable, so nothing is kept between calls.
 */
#include "domain/live_channels.hpp"

#include "domain/channel_table.hpp"

namespace telquist::domain {

RebuiltStatuses RebuildStatuses(const std::vector<core::EventMap>& channels) {
  return ChannelTable::FromList(channels).Statuses();
}

}  // namespace telquist::domain
