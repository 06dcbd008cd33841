#pragma once
// The one way to start a task. A task's exception never vanishes (as it would with `detached`):
// its text goes to the owner, who alone knows what a failure means there (an error hook, a dropped
// connection, the service's error channel).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

namespace telquist::task {

// The text of an exception that escaped a task: what() of a std::exception, "unknown exception"
// for anything else thrown.
std::string DescribeException(const std::exception_ptr& failure);

// Starts `task` on `executor`; if an exception ends it, `onFailure` gets its text. `onFailure`
// lives until the task has ended, so what it holds stays alive that long.
template <class OnFailure>
void Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, OnFailure onFailure) {
  asio::co_spawn(executor, std::move(task),
                 [onFailure = std::move(onFailure)](const std::exception_ptr& failure) mutable {
                   if (failure) onFailure(DescribeException(failure));
                 });
}

}  // namespace telquist::task
