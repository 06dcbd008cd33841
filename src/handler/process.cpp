#include "handler/process.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/select.hpp"
#include "domain/availability.hpp"
#include "domain/channel_update.hpp"
#include "handler/due_alarm.hpp"
#include "handler/resync.hpp"
#include "handler/self_check.hpp"
#include "handler/ticker.hpp"
#include "metrics/registry.hpp"

namespace telquist::handler {

namespace {

using rabbitmqbroker::BrokerDelivery;
// What the loop takes in one turn: the stop signal, a tick, a request, an event, the end of a
// self-check's settle time, a self-check's tick, the end of a held-back availability's gap.
using Ready = std::tuple<core::Received<core::Empty>, core::Received<core::Empty>,
                         core::Received<BrokerDelivery>, core::Received<core::EventMap>,
                         core::Received<core::Empty>, core::Received<core::Empty>,
                         core::Received<core::Empty>>;

// The number of the session a "Connected" starts; 0 when it names none.
std::uint64_t sessionOf(const core::EventMap& connected) {
  const auto it = connected.find(asterisk::kSessionKey);
  if (it == connected.end()) return 0;
  std::uint64_t session = 0;
  const std::string& text = it->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), session);
  return error == std::errc() && end == text.data() + text.size() ? session : 0;
}

// Where the loop is in the PBX's stream: the session whose events it is handling (0 before the
// first login), what the last rebuild covers, and the self-check under way.
struct StreamPosition {
  std::uint64_t session = 0;
  EventOrder order;
  SelfCheck& check;
};

// A request and the ones queued behind it are answered from one snapshot, each with its own
// message; whatever is no request is refused on the way.
asio::awaitable<void> handleRequests(const Loop& loop, BrokerDelivery first,
                                     core::Channel<BrokerDelivery>& deliveries) {
  std::vector<repository::DeliveryPtr> burst = TakeBurst(loop.logger, std::move(first), deliveries);
  if (burst.empty()) co_return;
  co_await loop.fullInfo(loop.logger, std::move(burst));
}

// Every device's availability from the PBX's endpoint list on `session`. Without an answer: a
// warning; the availabilities stay as they were, the next login or change brings them.
asio::awaitable<void> listEndpoints(const Loop& loop, std::uint64_t session) {
  const auto answer = co_await loop.pbx->EndpointList(session);
  if (!answer) {
    loop.logger.Warn(kEndpointListFailed, core::LogField::Err(answer.error()));
    co_return;
  }
  co_await loop.endpointList(loop.logger, *answer);
}

asio::awaitable<void> handleEvent(const Loop& loop, StreamPosition& at,
                                  const core::EventMap& event) {
  const auto kind = event.find("Event");
  if (kind == event.end()) co_return;
  const std::string& name = kind->second;
  if (name == "Connected") {
    at.check.Forget();  // its answer, if any, would be compared with a rebuild it knows nothing of
    at.session = sessionOf(event);
    if (loop.resync) co_await Resync(loop, at.order, at.session);
    if (loop.endpointList) co_await listEndpoints(loop, at.session);
    // Named, not braced in the awaited call (g++ 12 temporaries: see CONTRIBUTING.md).
    std::vector<repository::DeliveryPtr> unasked{nullptr};
    co_await loop.fullInfo(loop.logger, std::move(unasked));
    co_return;
  }
  at.check.Saw(event);
  if (at.order.Covered(event)) {
    co_return;
  } else if (name == "Hangup") {
    co_await loop.hangup(loop.logger, event);
  } else if (name == "DialBegin") {
    co_await loop.dialBegin(loop.logger, event);
  } else if (name == "BridgeEnter") {
    co_await loop.bridgeEnter(loop.logger, event);
  } else if (name == "DeviceStateChange") {
    co_await loop.deviceStateChange(loop.logger, event);
    if (loop.reach) co_await loop.reach(loop.logger, event);
  } else if (name == domain::kEventContactStatus || name == domain::kEventPeerStatus) {
    if (loop.reach) co_await loop.reach(loop.logger, event);
  } else if (loop.channelUpdate && std::ranges::find(domain::kChannelUpdateEvents, name) !=
                                       std::end(domain::kChannelUpdateEvents)) {
    co_await loop.channelUpdate(loop.logger, event);
  }
}

}  // namespace

void WireUseCases(Loop& loop, UseCaseSwitches switches) {
  const std::shared_ptr<repository::PBXRepository>& repo = loop.repository;
  // One by one by name: two use cases of one type cannot change places unnoticed.
  loop.dialBegin = usecase::NewDialBeginUseCase(repo);
  loop.hangup = usecase::NewHangupUseCase(repo);
  loop.deviceStateChange = usecase::NewDeviceStateChangeUseCase(repo);
  loop.bridgeEnter = usecase::NewBridgeEnterUseCase(repo);
  loop.channelUpdate = usecase::NewChannelUpdateUseCase(repo);
  loop.fullInfo = usecase::NewFullInfoUseCase(repo);
  loop.heartbeat = usecase::NewHeartBeatUseCase(repo);
  loop.resync = switches.resync ? usecase::NewResyncUseCase(repo) : usecase::ResyncFunc();
  if (switches.availability) {
    loop.reach = usecase::NewReachUseCase(repo);
    loop.endpointList = usecase::NewEndpointListUseCase(repo);
  }
}

asio::awaitable<void> process(Loop loop) {
  loop.logger.Info("start process");
  const auto executor = co_await asio::this_coro::executor;

  auto events = loop.pbx->Consume(loop.errors);
  auto deliveries = core::MakeChannel<BrokerDelivery>(executor, kDeliveryQueueCapacity);
  loop.broker->Consume(loop.consumerTag, deliveries, loop.errors);
  auto outgoing = core::MakeChannel<repository::OutgoingMessagePtr>(executor, 0);
  loop.broker->Publish(outgoing, loop.errors);
  loop.repository->SetOutgoingChannel(outgoing);
  Ticker ticker(executor, loop.interval, core::TaskReport{"ticker", loop.logger, loop.errors});
  // However the loop ends, the watchdog must learn that it no longer lives.
  struct PulseEnd {
    notify::LoopPulse* pulse;
    ~PulseEnd() {
      if (pulse) pulse->Ended();
    }
  } pulseEnd{loop.pulse.get()};
  SelfCheck check(executor, loop.resyncInterval,
                  core::TaskReport{"self-check", loop.logger, loop.errors});
  StreamPosition at{.session = 0, .order = {}, .check = check};
  // A heartbeat goes out one status per turn, so that what arrives meanwhile waits for at most one
  // status rather than for every device's.
  std::optional<usecase::HeartBeatProgress> heartbeat;
  DueAlarm due(executor, core::TaskReport{"availability", loop.logger, loop.errors});

  for (;;) {
    // Every item taken has left its queue: each one is handled here or, once the stop signal has
    // come with it, dropped with the rest of the service's work.
    std::optional<Ready> ready;
    if (heartbeat) {
      // Only what is ready now: the heartbeat's next status does not wait for work.
      ready = core::Poll(*loop.stop, ticker.Ticks(), *deliveries, *events, check.Settled(),
                         check.Ticks(), due.Rang());
    } else {
      if (loop.pulse) loop.pulse->Waiting();
      ready = co_await core::Select(*loop.stop, ticker.Ticks(), *deliveries, *events,
                                    check.Settled(), check.Ticks(), due.Rang());
    }
    if (loop.pulse) loop.pulse->Busy(notify::LoopPulse::Clock::now());

    if (ready) {
      auto& [stopped, tick, delivery, event, settled, checkTick, dueNow] = *ready;
      if (stopped.item || stopped.closed) break;

      // A tick during a heartbeat is dropped: the one under way sends each status as it stands
      // when its turn comes, as fresh as a new heartbeat would.
      if (tick.item && !heartbeat) {
        const bool started = co_await loop.heartbeat.Start(loop.logger);
        if (started) heartbeat.emplace();
      }
      if (delivery.item) co_await handleRequests(loop, std::move(*delivery.item), *deliveries);
      // The self-check's answer is no call event: it is neither counted nor handled as one.
      if (event.item && !check.Answer(*loop.repository, *event.item)) {
        const metrics::EventScope counted(*event.item);
        co_await handleEvent(loop, at, *event.item);
      }
      if (settled.item) co_await check.Decide(loop);
      // Only once the loop has met a login: the question goes to the session whose events it is
      // handling, and to none that has ended.
      if (checkTick.item && at.session != 0) check.Ask(loop, at.session);
      if (dueNow.item) co_await loop.repository->ProcessDueAvailability();

      // A closed queue answers every select at once; an open one that nobody writes takes its
      // place so that the loop keeps waiting for the stop signal instead of spinning.
      if (delivery.closed) deliveries = core::MakeChannel<BrokerDelivery>(executor, 0);
      if (event.closed) events = core::MakeChannel<core::EventMap>(executor, 0);
    }

    if (heartbeat) {
      const bool more = co_await loop.heartbeat.Next(loop.logger, *heartbeat);
      if (!more) heartbeat.reset();
    }
    due.Set(loop.repository->NextAvailabilityDue());
  }
  ticker.Stop();
  check.Stop();
}

}  // namespace telquist::handler
