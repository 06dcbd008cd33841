#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/loop_pulse.hpp"
#include "core/channel.hpp"
#include "core/notify/notify_socket.hpp"

namespace telquist::notify {

// What the service manager asked for through the environment.
struct Settings {
  // NOTIFY_SOCKET.
  std::string socket;
  // WATCHDOG_USEC, when it is meant for this process (WATCHDOG_PID unset or ours).
  std::optional<std::chrono::microseconds> watchdog;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// None when NOTIFY_SOCKET is unset or empty: then the service manager expects nothing. A
// WATCHDOG_USEC that is no positive number asks for no watchdog.
std::optional<Settings> SettingsFrom(const EnvLookup& env, pid_t self);

// Speaks the service manager's notification protocol for the whole service: readiness, stopping,
// a status line, and the watchdog's keep-alive while the processing loop lives.
class Notifier {
 public:
  using FailureHook = std::function<void(const core::Error&)>;

  static std::expected<std::shared_ptr<Notifier>, core::Error> Open(Settings settings);

  // Only the first failure is reported: a manager that stopped listening would otherwise fill the
  // log with one line per ping.
  void OnFirstFailure(FailureHook hook) { onFailure_ = std::move(hook); }

  // One message ("READY=1", "STOPPING=1").
  void Send(std::string_view message);
  // "STATUS=" with `text`, sent only when it differs from the last one.
  void Status(const std::string& text);

  std::optional<std::chrono::microseconds> WatchdogInterval() const { return settings_.watchdog; }
  // Stamped by the processing loop, read by Watch.
  const std::shared_ptr<LoopPulse>& Pulse() const { return pulse_; }

 private:
  Notifier(Settings settings, NotifySocket socket);

  Settings settings_;
  NotifySocket socket_;
  std::shared_ptr<LoopPulse> pulse_ = std::make_shared<LoopPulse>();
  std::optional<std::string> lastStatus_;
  FailureHook onFailure_;
  bool failed_ = false;
};

using NotifierPtr = std::shared_ptr<Notifier>;

// "WATCHDOG=1" at once and then every half watchdog interval, each time only while the pulse says
// the loop lives, until `stop` is closed. Nothing without a watchdog interval. Holds `notifier`
// for as long as it runs.
asio::awaitable<void> Watch(NotifierPtr notifier, core::SignalPtr stop);

}  // namespace telquist::notify
