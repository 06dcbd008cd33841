#pragma once
// The statuses rebuilt from the PBX after a login, and which later events that rebuild covers.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "base/event_map.hpp"
#include "handler/process.hpp"

namespace telquist::handler {

inline constexpr std::string_view kResyncFailed = "cannot rebuild device statuses";

// Messages of one AMI session are numbered ("#") in the order the PBX sent them. Events sent
// before the PBX answered the channel query are in the rebuilt statuses already; a few of them
// may still be on their way through the event stream when the rebuild is done.
class EventOrder {
 public:
  // A rebuild from the answer numbered `answeredAt` is done.
  void Answered(std::uint64_t answeredAt) { answeredAt_ = answeredAt; }
  // No rebuild covers what comes next.
  void Reset() { answeredAt_.reset(); }
  // True for an event that the last rebuild holds already: numbered below its answer. Every event
  // of the sessions before reaches the loop ahead of the "Connected" that started the rebuild,
  // and the answer is that session's own, so only events of the same session are compared. The
  // first event numbered above the answer ends the check.
  bool Covered(const core::EventMap& event);

 private:
  std::optional<std::uint64_t> answeredAt_;
};

// Asks the PBX for the live channels of the session numbered `session` (0: whichever is up) and
// rebuilds the statuses from them, publishing those that changed. Without an answer (that
// session has ended too, for one): a warning, the statuses stay as they are.
asio::awaitable<void> Resync(const Loop& loop, EventOrder& order, std::uint64_t session);

}  // namespace telquist::handler
