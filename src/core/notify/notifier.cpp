#include "core/notify/notifier.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <charconv>
#include <cstdint>
#include <utility>

#include "task/wait.hpp"

namespace telquist::notify {
namespace {

// A whole decimal number and nothing else; none otherwise.
std::optional<std::uint64_t> parseNumber(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || at != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Settings> SettingsFrom(const EnvLookup& env, pid_t self) {
  auto socket = env("NOTIFY_SOCKET");
  if (!socket || socket->empty()) return std::nullopt;
  Settings settings{std::move(*socket), std::nullopt};

  // A WATCHDOG_PID of another process means the watchdog variables were inherited, not given to
  // us.
  if (const auto pid = env("WATCHDOG_PID")) {
    const auto number = parseNumber(*pid);
    if (!number || *number != static_cast<std::uint64_t>(self)) return settings;
  }
  if (const auto usec = env("WATCHDOG_USEC")) {
    // Up to a year: beyond that the timer arithmetic would gain nothing and risk overflow.
    constexpr std::uint64_t kMaxUsec = 365ULL * 24 * 3600 * 1'000'000;
    const auto number = parseNumber(*usec);
    if (number && *number > 0 && *number <= kMaxUsec) {
      settings.watchdog = std::chrono::microseconds(*number);
    }
  }
  return settings;
}

std::expected<std::shared_ptr<Notifier>, core::Error> Notifier::Open(Settings settings) {
  auto socket = NotifySocket::Open(settings.socket);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return std::shared_ptr<Notifier>(new Notifier(std::move(settings), std::move(*socket)));
}

Notifier::Notifier(Settings settings, NotifySocket socket)
    : settings_(std::move(settings)), socket_(std::move(socket)) {}

void Notifier::Send(std::string_view message) {
  auto failure = socket_.Send(message);
  if (!failure || failed_) return;
  failed_ = true;
  if (onFailure_) onFailure_(*failure);
}

void Notifier::Status(const std::string& text) {
  if (lastStatus_ == text) return;
  lastStatus_ = text;
  Send("STATUS=" + text);
}

asio::awaitable<void> Watch(NotifierPtr notifier, core::SignalPtr stop) {
  const auto watchdog = notifier->WatchdogInterval();
  if (!watchdog) co_return;
  const auto interval = std::chrono::duration_cast<LoopPulse::Clock::duration>(*watchdog);
  const auto period = interval / 2;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = LoopPulse::Clock::now();
  for (;;) {
    const auto now = LoopPulse::Clock::now();
    // A loop stuck longer than the whole interval gets no ping, so the manager's watchdog fires.
    if (notifier->Pulse()->Alive(now, interval)) notifier->Send("WATCHDOG=1");
    // On the start's cadence; after a thread stall, from now rather than in a burst.
    next += period;
    if (next <= now) next = now + period;
    timer.expires_at(next);
    // The stop signal is only ever closed: once it wakes the wait, the run is over.
    if (co_await task::WaitTimerOrStop(timer, *stop) == task::Woken::kStop) co_return;
  }
}

}  // namespace telquist::notify
