/*
 * Rebuilds the device statuses from the PBX's live channels, then tells which later events that
 * list already reflects. Resync clears the order first and records the answer's number only after
 * the rebuild, so a failed query leaves nothing covered.
 */
#include "handler/resync.hpp"

#include <charconv>
#include <string>

#include "metrics/registry.hpp"

namespace telquist::handler {

bool EventOrder::Covered(const core::EventMap& event) {
  if (!answeredAt_) return false;
  const auto number = event.find("#");
  if (number == event.end()) return false;
  std::uint64_t sequence = 0;
  const std::string& text = number->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  // With an answer numbered 40, event 39 is covered; 40 or 41 clears the mark, and later events
  // are no longer compared.
  if (sequence < *answeredAt_) return true;
  answeredAt_.reset();
  return false;
}

asio::awaitable<void> Resync(const Loop& loop, EventOrder& order, std::uint64_t session) {
  order.Reset();
  auto list = co_await loop.pbx->LiveChannels(session);
  if (!list) {
    loop.logger.Warn(kResyncFailed, core::LogField::Err(list.error()));
    metrics::Global().rebuildFailures.Inc();
    co_return;
  }
  co_await loop.resync(loop.logger, list->Channels);
  order.Answered(list->AnsweredAt);
  metrics::Global().rebuilds.Inc();
}

}  // namespace telquist::handler
