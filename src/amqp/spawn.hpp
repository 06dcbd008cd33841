#pragma once
// The AMQP client's own way to start a task; the library knows nothing of the service's logger or
// error channels, so a failure is handed to the owner as text.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

namespace telquist::amqp {

// Starts `task` on a coroutine of its own; an exception escaping it reaches `onFailure` with its
// text.
template <class OnFailure>
void SpawnTask(const asio::any_io_executor& executor, asio::awaitable<void> task,
               OnFailure onFailure) {
  asio::co_spawn(executor, std::move(task),
                 [onFailure = std::move(onFailure)](const std::exception_ptr& failure) mutable {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     onFailure(std::string(e.what()));
                   } catch (...) {
                     onFailure(std::string("unknown exception"));
                   }
                 });
}

}  // namespace telquist::amqp
