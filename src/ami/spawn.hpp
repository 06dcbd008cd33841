#pragma once
// The AMI library's one way to start a task: a task's exception never vanishes, it becomes a
// failure text for the client's error hooks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

namespace telquist::ami {

// "ami task failed: " and the exception's text; "ami task failed" when it has none.
inline std::string TaskFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("ami task failed: ") + e.what();
  } catch (...) {
    return "ami task failed";
  }
}

// Starts `task` on `executor`; if it ends with an exception, `onFailure` gets its text.
template <class OnFailure>
void Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, OnFailure onFailure) {
  asio::co_spawn(executor, std::move(task),
                 [onFailure = std::move(onFailure)](const std::exception_ptr& failure) {
                   if (failure) onFailure(TaskFailure(failure));
                 });
}

}  // namespace telquist::ami
