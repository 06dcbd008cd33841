/*
 * Compares the PBX's channel list with the published statuses, one check at a time. Ask sends the
 * query, Answer collects the list and, if devices disagree, starts a timer, and Decide corrects
 * them after Settled has fired. The stage decides what each step may do, so a list item or signal
 * that comes in the wrong stage changes nothing. Meanwhile Saw gathers the devices that events
 * name, which are exempt from correction. The timer's task shares ownership of the Alarm and so
 * can outlast the SelfCheck.
 */
#include "handler/self_check.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "domain/channel_table.hpp"
#include "metrics/registry.hpp"

namespace telquist::handler {

// The settle time's timer and the signal it gives; shared with the task that waits on it.
struct SelfCheck::Alarm {
  explicit Alarm(const asio::any_io_executor& executor) : timer(executor), settled(executor, 1) {}

  asio::steady_timer timer;
  core::Signal settled;
  std::uint64_t armed = 0;  // the check it was set for
};

namespace {

using core::LogField;

// The view points into `map` and is valid only while that entry lives. A missing key and an empty
// value look the same to the caller.
std::string_view ValueOf(const core::EventMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string_view() : std::string_view(it->second);
}

asio::awaitable<void> ring(std::shared_ptr<SelfCheck::Alarm> alarm, std::uint64_t check) {
  auto [ec] = co_await alarm->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Cancelling gives the wait an error, but a wait that has already expired completes without one,
  // so the number is compared too. Forget sets it to 0 while checks count from 1, so a dropped
  // check does not match.
  if (!ec && alarm->armed == check) (void)alarm->settled.TrySend(core::Empty{});
}

// The arguments are taken by value, so the coroutine owns them after Ask has returned.
asio::awaitable<void> ask(asterisk::PBXPtr pbx, core::Logger logger, std::uint64_t session,
                          std::string actionId) {
  // Without an answer the check just lapses; the next interval asks again.
  const auto error = co_await pbx->CheckChannels(session, std::move(actionId));
  if (error) logger.Warn("self-check not answered", LogField::Err(*error));
}

}  // namespace

// Without a positive interval there is no ticker, and Ticks hands out never_, into which nothing
// here sends: a caller can wait on it as on a real one.
SelfCheck::SelfCheck(asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
                     core::TaskReport report)
    : executor_(std::move(executor)),
      report_(std::move(report)),
      never_(core::MakeChannel<core::Empty>(executor_, 0)),
      alarm_(std::make_shared<Alarm>(executor_)) {
  if (interval > std::chrono::steady_clock::duration::zero()) {
    ticker_ = std::make_unique<Ticker>(executor_, interval, report_);
  }
}

SelfCheck::~SelfCheck() {
  Stop();
}

core::Signal& SelfCheck::Ticks() const {
  return ticker_ ? ticker_->Ticks() : *never_;
}

core::Signal& SelfCheck::Settled() const {
  return alarm_->settled;
}

void SelfCheck::Ask(const Loop& loop, std::uint64_t session) {
  // A check that found drift ends first; one still waiting for its answer has lapsed.
  if (stage_ == Stage::kSettling) return;
  Forget();
  stage_ = Stage::kAsked;
  // A new number for each check ("self-check-1", then "self-check-2") keeps late items of a lapsed
  // check out of this one. It is set before the query is spawned, so Answer knows it by the time a
  // reply can come.
  actionId_ = std::string(kCheckActionPrefix) + std::to_string(++asked_);
  core::SpawnTask(executor_, ask(loop.pbx, loop.logger, session, actionId_), report_);
}

bool SelfCheck::Answer(const repository::PBXRepository& repository, const core::EventMap& item) {
  const std::string_view event = ValueOf(item, "Event");
  if (event != "CoreShowChannel" && event != "CoreShowChannelsComplete") return false;
  // Items of a lapsed check, or of another query, are claimed as well but not stored.
  if (stage_ != Stage::kAsked || ValueOf(item, "ActionID") != actionId_) return true;
  if (event == "CoreShowChannel") {
    channels_.push_back(item);
    return true;
  }
  answer_ = domain::ChannelTable::FromList(channels_);
  std::vector<std::string> drift = repository.Drift(answer_);
  // Devices named since the question drop out already here; if none remain, the check ends without
  // a settle time. Those named later are left to Decide.
  std::erase_if(drift, [this](const std::string& device) { return mentioned_.contains(device); });
  report_.logger.Debug("self-check answered",
                       LogField::Int("channels", static_cast<std::int64_t>(channels_.size())),
                       LogField::Int("drift", static_cast<std::int64_t>(drift.size())));
  channels_.clear();
  if (drift.empty()) {
    Forget();
    return true;
  }
  stage_ = Stage::kSettling;
  alarm_->armed = asked_;
  alarm_->timer.expires_after(kSettleTime);
  core::SpawnTask(executor_, ring(alarm_, asked_), report_);
  return true;
}

void SelfCheck::Saw(const core::EventMap& event) {
  if (stage_ != Stage::kIdle) NoteMentions(event, mentioned_);
}

asio::awaitable<void> SelfCheck::Decide(const Loop& loop) {
  if (stage_ != Stage::kSettling) co_return;
  // Both are moved out before Forget clears the members. The stage is then idle before the
  // co_await, so an Ask made during the correction starts a check with state of its own.
  const domain::ChannelTable answer = std::move(answer_);
  const Names mentioned = std::move(mentioned_);
  Forget();
  const std::vector<repository::Correction> corrections =
      co_await loop.repository->ProcessCorrection(answer, mentioned);
  for (const repository::Correction& correction : corrections) {
    metrics::Global().selfCheckCorrections.Inc();
    loop.logger.Warn(
        kStatusCorrected, LogField::String("device", correction.Now.PhoneNumber),
        LogField::String("old", correction.Was.Status),
        LogField::Int("old_calls", static_cast<std::int64_t>(correction.Was.Calls.size())),
        LogField::String("new", correction.Now.Status),
        LogField::Int("new_calls", static_cast<std::int64_t>(correction.Now.Calls.size())));
  }
}

void SelfCheck::Forget() {
  stage_ = Stage::kIdle;
  channels_.clear();
  mentioned_.clear();
  answer_ = domain::ChannelTable();
  alarm_->armed = 0;
  alarm_->timer.cancel();
}

void SelfCheck::Stop() {
  if (ticker_) ticker_->Stop();
  Forget();
}

}  // namespace telquist::handler
