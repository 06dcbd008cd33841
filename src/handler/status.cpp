#include "handler/status.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace telquist::handler {

std::string StatusLine(bool brokerConnected, bool pbxLoggedIn, std::size_t devices) {
  std::string line = brokerConnected ? "broker connected" : "broker not connected";
  line += pbxLoggedIn ? ", PBX logged in, " : ", PBX not logged in, ";
  line += std::to_string(devices);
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
    const auto connection = broker->Client();
    const auto client = pbx->Client();
    notifier->Status(
        StatusLine(connection && !connection->IsClosed(), client && client->Connected(), devices));
    timer.expires_after(period);
    auto [order, timerEc, stopEc, stopItem] =
        co_await asio::experimental::make_parallel_group(
            timer.async_wait(asio::experimental::deferred),
            stop->AsyncReceive(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerEc;
    (void)stopItem;
    if (order[0] == 1) co_return;
  }
}

}  // namespace telquist::handler
