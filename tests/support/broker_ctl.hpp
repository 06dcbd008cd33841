#pragma once

// The test broker's command line (`rabbitmqctl`: the command from TELQUIST_RABBITMQCTL), run from
// a test.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace telquist::testing {

// The exit status of `command`, run by the shell on a thread of its own; the caller resumes on its
// executor. Its loop goes on meanwhile: std::system would hold it for the whole command, and on a
// loaded machine the CLI's start-up alone outlasts two heartbeat intervals, after which the broker
// drops every connection of the loop as dead.
inline asio::awaitable<int> RunCommand(std::string command) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [executor](auto handler, std::string command) {
        std::thread([handler = std::move(handler), work = asio::make_work_guard(executor),
                     command = std::move(command)]() mutable {
          const int status = std::system(command.c_str());
          asio::post(work.get_executor(), [handler = std::move(handler), status]() mutable {
            std::move(handler)(status);
          });
        }).detach();
      },
      asio::use_awaitable, std::move(command));
}

inline std::string RabbitmqCtlCommand(const std::string& rabbitmqctl,
                                      const std::string& arguments) {
  return rabbitmqctl + " -q " + arguments + " >/dev/null";
}

// rabbitmqctl with `arguments`, quietly, while the caller's loop goes on; its exit status.
inline asio::awaitable<int> RabbitmqCtl(const std::string& rabbitmqctl,
                                        const std::string& arguments) {
  return RunCommand(RabbitmqCtlCommand(rabbitmqctl, arguments));
}

// The same where no loop runs (set-up and tear-down): it blocks this thread.
inline int RabbitmqCtlNow(const std::string& rabbitmqctl, const std::string& arguments) {
  return std::system(RabbitmqCtlCommand(rabbitmqctl, arguments).c_str());
}

// Lifts the broker's memory alarm when the scope ends, however the test ends.
struct MemoryAlarmOff {
  std::string rabbitmqctl;
  ~MemoryAlarmOff() { RabbitmqCtlNow(rabbitmqctl, "set_vm_memory_high_watermark 0.4"); }
};

}  // namespace telquist::testing
