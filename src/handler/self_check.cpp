#include "handler/self_check.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "domain/live_channels.hpp"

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

std::string_view ValueOf(const core::EventMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string_view() : std::string_view(it->second);
}

asio::awaitable<void> ring(std::shared_ptr<SelfCheck::Alarm> alarm, std::uint64_t check) {
  auto [ec] = co_await alarm->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec && alarm->armed == check) (void)alarm->settled.TrySend(core::Empty{});
}

asio::awaitable<void> ask(asterisk::PBXPtr pbx, core::Logger logger, std::uint64_t session,
                          std::string actionId) {
  // Without an answer the check just lapses; the next interval asks again.
  const auto error = co_await pbx->CheckChannels(session, std::move(actionId));
  if (error) logger.Debug("self-check not answered", LogField::Err(*error));
}

}  // namespace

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
  actionId_ = std::string(kCheckActionPrefix) + std::to_string(++asked_);
  core::SpawnTask(executor_, ask(loop.pbx, loop.logger, session, actionId_), report_);
}

bool SelfCheck::Answer(const core::EventMap& item, const repository::StatusTable& published) {
  const std::string_view event = ValueOf(item, "Event");
  if (event != "CoreShowChannel" && event != "CoreShowChannelsComplete") return false;
  if (stage_ != Stage::kAsked || ValueOf(item, "ActionID") != actionId_) return true;
  if (event == "CoreShowChannel") {
    channels_.push_back(item);
    return true;
  }
  drift_ = FindDrift(published, domain::RebuildStatuses(channels_), mentioned_);
  report_.logger.Debug("self-check answered",
                       LogField::Int("channels", static_cast<std::int64_t>(channels_.size())),
                       LogField::Int("drift", static_cast<std::int64_t>(drift_.size())));
  channels_.clear();
  if (drift_.empty()) {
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
  const repository::StatusTable& now = loop.repository->DevicesStatus();
  domain::RebuiltStatuses corrected;
  std::vector<Drift> corrections;
  for (Drift& drift : drift_) {
    const std::string& number = drift.published.PhoneNumber;
    if (mentioned_.contains(number)) continue;
    const auto current = now.find(number);
    if (current == now.end() || current->second != drift.published) continue;
    corrected.emplace(number, drift.truth);
    corrections.push_back(std::move(drift));
  }
  Forget();
  if (corrected.empty()) co_return;
  const auto error = co_await loop.repository->ProcessCorrection(corrected);
  if (error) {
    loop.logger.Warn("cannot correct device statuses", LogField::Err(*error));
    co_return;
  }
  for (const Drift& drift : corrections) {
    loop.logger.Warn(
        kStatusCorrected, LogField::String("device", drift.published.PhoneNumber),
        LogField::String("old", drift.published.Status),
        LogField::Int("old_calls", static_cast<std::int64_t>(drift.published.Calls.size())),
        LogField::String("new", drift.truth.Status),
        LogField::Int("new_calls", static_cast<std::int64_t>(drift.truth.Calls.size())));
  }
}

void SelfCheck::Forget() {
  stage_ = Stage::kIdle;
  channels_.clear();
  mentioned_.clear();
  drift_.clear();
  alarm_->armed = 0;
  alarm_->timer.cancel();
}

void SelfCheck::Stop() {
  if (ticker_) ticker_->Stop();
  Forget();
}

}  // namespace telquist::handler
