/*
 * Drives the simulated PBX's traffic: after the first login it either replays recorded events or
 * places planned calls and features, with contacts dropping out alongside if asked. Each call or
 * feature is a coroutine that broadcasts the events of a phase, then waits in hold or awaitStep.
 * Each copies generation_ when it begins; Restart raises the number, and a task that finds its
 * copy outdated ends. Timers that never expire serve as signals, and cancelling one wakes its
 * waiters. No lock guards this shared state, so tasks and control calls must take turns on one
 * executor.
 */
#include "traffic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <random>
#include <string_view>
#include <utility>

#include "call.hpp"
#include "contacts.hpp"
#include "features.hpp"

namespace telquist::pbxsim {

namespace {

// Errors come back as values instead of exceptions. A cancelled timer therefore resumes its
// coroutine normally, which every wake-up here relies on.
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
// Recorded events are written in batches of about this many bytes.
constexpr std::size_t kReplayBatch = 32 * 1024;
// Random gaps, but the same ones every run, so that two runs meet the same traffic.
constexpr std::uint64_t kPoissonSeed = 20261215;
// Each purpose has its own seed and engine, so turning flaps on, say, does not alter which
// features are drawn.
constexpr std::uint64_t kFeatureSeed = 20261216;
constexpr std::uint64_t kFlapSeed = 20261217;

// This timer is not listed in holds_, so Restart does not cut it short. An overdue call passes a
// negative duration and goes on at once.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration duration) {
  if (duration <= std::chrono::steady_clock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kUse);
}

}  // namespace

Traffic::Traffic(const asio::any_io_executor& executor, Server& server, Switchboard& board,
                 TrafficPlan plan)
    : server_(server),
      board_(board),
      plan_(std::move(plan)),
      start_(executor, asio::steady_timer::time_point::max()),
      resumed_(executor, asio::steady_timer::time_point::max()) {}

// Moving the expiry also cancels waits in progress, so a second Pause wakes the waiters; the loop
// in unpaused sends them back to waiting.
void Traffic::Pause() {
  paused_ = true;
  resumed_.expires_at(asio::steady_timer::time_point::max());
  server_.Print("paused");
}

// The flag is cleared before the cancel because woken waiters test it again.
void Traffic::Resume() {
  paused_ = false;
  resumed_.cancel();
}

asio::awaitable<void> Traffic::unpaused() {
  while (paused_)
    co_await resumed_.async_wait(kUse);
}

// Cancelling reaches only a wait already begun. The flag covers a Start that comes before Run gets
// to its wait.
void Traffic::Start() {
  started_ = true;
  start_.cancel();
}

// True means the caller may go on to its next phase; false means a restart has overtaken it. A
// pause does not stop the timer, it only delays the return: a 5 s hold paused at 3 s and resumed
// at 10 s ends at 10 s. A duration of zero or less returns at once, even while paused.
asio::awaitable<bool> Traffic::hold(std::chrono::steady_clock::duration duration,
                                    std::uint64_t generation) {
  if (generation != generation_) co_return false;
  if (duration <= std::chrono::steady_clock::duration::zero()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  holds_.insert(&timer);
  co_await timer.async_wait(kUse);
  // The timer lives in this coroutine's frame, so its address must leave the set before the frame
  // goes, or Restart would cancel a dead timer.
  holds_.erase(&timer);
  // A task from before a restart skips the pause, so it can end without waiting for Resume.
  if (generation == generation_) co_await unpaused();
  co_return generation == generation_;
}

// The timer never expires by itself: only Step or Restart ends the wait, and the generation tells
// the two apart.
asio::awaitable<bool> Traffic::awaitStep(std::uint64_t generation) {
  if (generation != generation_) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  steps_.insert(&timer);
  co_await timer.async_wait(kUse);
  steps_.erase(&timer);
  co_return generation == generation_;
}

// Moves every waiting feature on by one phase. Cancelling only queues the waiters' resumption, so
// none erases its timer from steps_ during this loop.
void Traffic::Step() {
  for (asio::steady_timer* timer : steps_)
    timer->cancel();
}

asio::awaitable<void> Traffic::PlaceFeature(std::string kind, std::vector<Endpoint> phones,
                                            std::optional<std::chrono::milliseconds> talk,
                                            bool stepped) {
  // Calls and features share this numbering, and a feature that cannot be made still uses up its
  // number.
  const std::uint64_t number = ++placed_;
  const std::uint64_t generation = generation_;
  const auto feature = MakeFeature(board_, kind, phones, static_cast<unsigned>(number));
  if (!feature) co_return;
  std::string title = fmt::format("feature {} {}", number, kind);
  for (const Endpoint& phone : phones)
    title += " " + phone.number;
  while (auto phase = feature->Next()) {
    // Each phase is moved into a local before it is awaited (g++ 12 temporaries: see
    // CONTRIBUTING.md).
    std::string events = std::move(phase->events);
    co_await server_.Broadcast(std::move(events));
    // A restart may have happened while the broadcast was suspended; without this check a phase
    // marked kNone would run on into the next.
    if (generation != generation_) co_return;
    server_.Print(fmt::format("{} {}", title, phase->name));
    if (phase->then == Pause::kNone) continue;
    // Awaited apart, not as the operands of ?: (g++ 12 temporaries: see CONTRIBUTING.md).
    bool going = false;
    if (stepped) {
      going = co_await awaitStep(generation);
    } else {
      // Any pause other than ringing lasts the talk time, with the caller's own value taking
      // precedence over the plan's.
      const auto pause =
          phase->then == Pause::kRing ? plan_.ringTime : talk.value_or(plan_.talkTime);
      going = co_await hold(pause, generation);
    }
    if (!going) co_return;
  }
}

asio::awaitable<void> Traffic::Restart(std::chrono::milliseconds down) {
  // Raised before the timers are cancelled, so that each woken task finds its generation outdated.
  ++generation_;
  server_.RefuseFor(down);
  for (asio::steady_timer* timer : holds_)
    timer->cancel();
  for (asio::steady_timer* timer : steps_)
    timer->cancel();
  // The calls' channels go at once; their tasks end when they next wake, without a word.
  board_.Reset();
  server_.Print("restarting");
  std::string shutdown =
      "Event: Shutdown\r\nPrivilege: system,all\r\nShutdown: Cleanly\r\nRestart: True\r\n\r\n";
  // The event must be queued before the sessions finish, since a finishing session accepts no more
  // messages.
  co_await server_.Broadcast(std::move(shutdown));
  server_.FinishSessions();
}

asio::awaitable<void> Traffic::PlaceCall(Endpoint caller, Endpoint callee,
                                         std::optional<std::chrono::milliseconds> talk) {
  const std::uint64_t number = ++placed_;
  const std::uint64_t generation = generation_;
  Call call(board_, caller, callee);
  // Each phase is built into a local before it is awaited (g++ 12 temporaries: see
  // CONTRIBUTING.md).
  std::string events = call.Dial();
  // Read before the write: read after it, the time came late whenever this process was preempted
  // in between, and the service's status could then seem to precede its event.
  const auto dialedAt = std::chrono::steady_clock::now();
  co_await server_.Broadcast(std::move(events));
  if (plan_.dialed) plan_.dialed(call.Caller().uniqueid, dialedAt);
  server_.Print(fmt::format("call {} {} -> {} dialed: {} {}", number, caller.number, callee.number,
                            call.Caller().uniqueid, call.Callee().uniqueid));
  // After a restart the call ends here without answer or hangup events, as Reset has already
  // dropped its channels.
  if (!co_await hold(plan_.ringTime, generation)) co_return;
  events = call.Answer();
  co_await server_.Broadcast(std::move(events));
  server_.Print(fmt::format("call {} {} -> {} answered", number, caller.number, callee.number));
  if (!co_await hold(talk.value_or(plan_.talkTime), generation)) co_return;
  events = call.HangUp();
  co_await server_.Broadcast(std::move(events));
  server_.Print(fmt::format("call {} {} -> {} ended", number, caller.number, callee.number));
}

// A replay takes precedence over planned calls, and flaps run only beside calls. With neither
// calls nor replay it returns without waiting for a login.
asio::awaitable<void> Traffic::Run() {
  if (plan_.calls == 0 && plan_.replay.empty()) co_return;
  co_await server_.FirstLogin();
  if (plan_.waitForStart && !started_) co_await start_.async_wait(kUse);
  if (!plan_.replay.empty()) {
    co_await replay();
  } else {
    if (plan_.flaps) {
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, flaps(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
    }
    co_await calls();
    // Tells the flaps task, which runs on its own, to stop at its next check.
    callsOver_ = true;
  }
}

// Takes one contact away at a time, with 2 to 6 s between absences of 1 to 3 s. It sleeps through
// Sleep, so neither Pause nor Restart holds it up.
asio::awaitable<void> Traffic::flaps() {
  std::mt19937_64 draws(kFlapSeed);
  std::uniform_int_distribution<int> gap(2000, 6000);
  std::uniform_int_distribution<int> away(1000, 3000);
  const std::vector<Endpoint>& endpoints = board_.Endpoints();
  while (!callsOver_) {
    co_await Sleep(std::chrono::milliseconds(gap(draws)));
    const Endpoint& phone = endpoints[draws() % endpoints.size()];
    // The calls may have ended during the sleep, and then no further contact is taken away. There
    // is no such check after the second sleep, so a contact already lost is always brought back.
    if (callsOver_) break;
    std::string events = ContactLost(board_, phone);
    if (events.empty()) continue;
    co_await server_.Broadcast(std::move(events));
    server_.Print(fmt::format("contact {} unreachable", phone.number));
    co_await Sleep(std::chrono::milliseconds(away(draws)));
    events = ContactBack(board_, phone);
    co_await server_.Broadcast(std::move(events));
    server_.Print(fmt::format("contact {} reachable", phone.number));
  }
}

asio::awaitable<void> Traffic::calls() {
  const std::vector<Endpoint>& endpoints = board_.Endpoints();
  // Neighbours in the list call each other, wrapping at the end: with three endpoints, call 2 goes
  // from the third to the first.
  const auto pair = [&](std::uint64_t i) {
    return std::pair(endpoints[i % endpoints.size()], endpoints[(i + 1) % endpoints.size()]);
  };
  std::mt19937_64 draws(kFeatureSeed);
  // The i-th planned call: a plain one, or with `features`, one drawn among the plain call and
  // every feature that the endpoints suffice for, among phones drawn at random.
  const auto place = [&](std::uint64_t i) -> asio::awaitable<void> {
    // This lambda is not a coroutine itself: it draws at once and returns the task of PlaceCall or
    // PlaceFeature, which owns its arguments. The draws thus follow the order of i however the
    // calls overlap.
    std::vector<std::string_view> kinds = {"call"};
    if (plan_.features) {
      for (const std::string_view kind : FeatureKinds()) {
        if (PhonesOf(kind)->least <= endpoints.size()) kinds.push_back(kind);
      }
    }
    const std::string_view kind = kinds[draws() % kinds.size()];
    if (kind == "call") {
      auto [caller, callee] = pair(i);
      return PlaceCall(std::move(caller), std::move(callee));
    }
    const PhoneCount count = *PhonesOf(kind);
    // At most one phone more than the least is used: least 2, most 5 and ten endpoints give 2 or 3
    // phones. The filter on kinds above keeps the endpoint count from falling below the least.
    const std::size_t most = std::min({count.most, endpoints.size(), count.least + 1});
    const std::size_t n = count.least + draws() % (most - count.least + 1);
    std::vector<Endpoint> phones = endpoints;
    std::shuffle(phones.begin(), phones.end(), draws);
    phones.resize(n);
    return PlaceFeature(std::string(kind), std::move(phones));
  };
  // Without a rate, calls run one after another, each awaited to its end.
  if (plan_.rate <= 0) {
    for (std::uint64_t i = 0; i < plan_.calls; ++i) {
      co_await unpaused();
      co_await place(i);
    }
  } else {
    // Calls start on a schedule and overlap when they last longer than the gap between them.
    const auto executor = co_await asio::this_coro::executor;
    auto start = std::chrono::steady_clock::now();
    const double gap = 1.0 / plan_.rate;
    std::mt19937_64 random(kPoissonSeed);
    std::exponential_distribution<double> poissonGap(plan_.rate);
    double at = 0;  // seconds from the start
    auto running = std::make_shared<std::uint64_t>(0);
    asio::steady_timer allEnded(executor, asio::steady_timer::time_point::max());
    for (std::uint64_t i = 0; i < plan_.calls; ++i) {
      // Due times count from the start, not from the last wake-up, so small delays do not add up:
      // at 4 calls a second the third is due at 0.5 s. The first is due at once, as the gap is
      // added afterwards.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(at));
      at += plan_.poisson ? poissonGap(random) : gap;
      const auto wait = due - std::chrono::steady_clock::now();
      co_await Sleep(wait);
      if (paused_) {
        // The schedule moves on by the pause: no burst of overdue calls once it ends.
        const auto pausedAt = std::chrono::steady_clock::now();
        co_await unpaused();
        start += std::chrono::steady_clock::now() - pausedAt;
      }
      ++*running;
      asio::co_spawn(executor, place(i), [running, &allEnded](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
        // The count can also reach zero between two calls; the cancel then wakes nobody and the
        // timer remains usable.
        if (--*running == 0) allEnded.cancel();
      });
    }
    // The count is tested first because a cancel before the wait would be lost. Waiting here also
    // keeps allEnded alive for the callbacks that refer to it.
    if (*running > 0) co_await allEnded.async_wait(kUse);
  }
  server_.Print(fmt::format("calls done: {}", plan_.calls));
}

// Events are never split, so a batch may pass the limit by part of its last event. Replay looks at
// neither the pause nor the generation.
asio::awaitable<void> Traffic::replay() {
  std::string batch;
  for (const std::string& event : plan_.replay) {
    batch.append(event);
    if (batch.size() >= kReplayBatch) {
      // Reserved anew rather than swapped for an empty string: g++ 12 then warns falsely
      // (-Wrestrict) about the append above.
      std::string full = std::exchange(batch, std::string());
      batch.reserve(kReplayBatch);
      co_await server_.Broadcast(std::move(full));
    }
  }
  // Sends the remainder that did not fill a batch.
  if (!batch.empty()) co_await server_.Broadcast(std::move(batch));
  server_.Print(fmt::format("replay done: {} events", plan_.replay.size()));
}

}  // namespace telquist::pbxsim
