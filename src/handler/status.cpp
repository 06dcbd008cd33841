/*
 * Polls the broker and PBX clients once per period and hands the notifier a one-line summary,
 * until the stop signal ends the wait between two rounds.
 */
#include "handler/status.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "task/wait.hpp"

namespace telquist::handler {

std::string StatusLine(bool brokerConnected, bool pbxLoggedIn, std::size_t devices) {
  std::string line = brokerConnected ? "broker connected" : "broker not connected";
  line += pbxLoggedIn ? ", PBX logged in, " : ", PBX not logged in, ";
  line += std::to_string(devices);
  // Only 1 takes the singular: 0 gives "0 devices".
  line += devices == 1 ? " device" : " devices";
  return line;
}

asio::awaitable<void> ReportStatus(notify::NotifierPtr notifier, asterisk::PBXPtr pbx,
                                   rabbitmqbroker::BrokerPtr broker, std::size_t devices,
                                   core::SignalPtr stop,
                                   std::chrono::steady_clock::duration period) {
  // The components keep their connections' state; looking at it here keeps them free of hooks.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Both clients are fetched again each round, so a replaced one is noticed; a null one counts
    // as not connected.
    const auto connection = broker->Client();
    const auto client = pbx->Client();
    notifier->Status(
        StatusLine(connection && !connection->IsClosed(), client && client->Connected(), devices));
    // The wait comes after the report, so the first line goes out without a period's delay.
    timer.expires_after(period);
    if (co_await task::WaitTimerOrStop(timer, *stop) == task::Woken::kStop) co_return;
  }
}

}  // namespace telquist::handler
