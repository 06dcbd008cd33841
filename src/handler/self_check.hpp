#pragma once
// The periodic self-check: the PBX's channels asked at an interval and compared with what the
// service has published; a device that has drifted from them is corrected.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_map.hpp"
#include "core/channel.hpp"
#include "core/spawn.hpp"
#include "domain/channel_table.hpp"
#include "handler/drift.hpp"
#include "handler/process.hpp"
#include "handler/ticker.hpp"

namespace telquist::handler {

inline constexpr std::string_view kStatusCorrected = "device status corrected";
// The PBX updates its channel list before it sends the event of a change, so an answer may show a
// change whose event is still on its way; and an event read while the answer was being made may
// or may not be in it. A device is corrected only when no event has named it from the moment the
// question was asked until this long after the answer.
inline constexpr std::chrono::milliseconds kSettleTime{500};
// The answer's messages carry this ActionID and a number.
inline constexpr std::string_view kCheckActionPrefix = "self-check-";

// One check at a time: ask, take the answer in its place among the events (every event read
// before it has been handled), note the devices that disagree, and correct those that no event
// has named once the settle time has passed.
class SelfCheck {
 public:
  // `interval` zero: never ticks, nothing is asked.
  SelfCheck(asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
            core::TaskReport report);
  ~SelfCheck();
  SelfCheck(const SelfCheck&) = delete;
  SelfCheck& operator=(const SelfCheck&) = delete;

  // An item each interval: time to Ask.
  core::Signal& Ticks() const;
  // An item once the settle time after an answer with drift has passed: time to Decide.
  core::Signal& Settled() const;

  // Asks the PBX's channels on `session`; a check still waiting for its answer is dropped, and
  // nothing is asked while one waits out its settle time.
  void Ask(const Loop& loop, std::uint64_t session);
  // True when `item` is part of the check's answer (a CoreShowChannel or the list's end); at the
  // end, asks `repository` which devices the answer contradicts.
  bool Answer(const repository::PBXRepository& repository, const core::EventMap& item);
  // Notes the devices an event handled by the loop names, while a check is under way.
  void Saw(const core::EventMap& event);
  // Corrects every device that the answer contradicts and that no event has named from the
  // question until now, through the repository's channel table.
  asio::awaitable<void> Decide(const Loop& loop);
  // The session changed: the check under way is dropped.
  void Forget();
  // No ticks after this.
  void Stop();

  struct Alarm;

 private:
  enum class Stage { kIdle, kAsked, kSettling };

  asio::any_io_executor executor_;
  core::TaskReport report_;
  std::unique_ptr<Ticker> ticker_;  // none when off
  core::SignalPtr never_;           // the ticks of a check that is off
  std::shared_ptr<Alarm> alarm_;
  Stage stage_ = Stage::kIdle;
  std::uint64_t asked_ = 0;
  std::string actionId_;
  std::vector<core::EventMap> channels_;  // the answer so far
  domain::ChannelTable answer_;           // the whole answer, while it settles
  Names mentioned_;
};

}  // namespace telquist::handler
