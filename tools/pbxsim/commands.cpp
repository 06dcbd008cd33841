#include "commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <sstream>
#include <string>

namespace telquist::pbxsim {

namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxLine = 4096;

}  // namespace

Commands::Commands(const asio::any_io_executor& executor, int descriptor, Traffic& traffic,
                   Switchboard& board, std::function<void()> quit, Printer printer)
    : input_(executor, ::dup(descriptor)),
      traffic_(traffic),
      board_(board),
      quit_(std::move(quit)),
      printer_(std::move(printer)) {}

asio::awaitable<void> Commands::Run() {
  std::string buffer;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(input_, asio::dynamic_buffer(buffer, kMaxLine), '\n', kUse);
    if (ec) co_return;
    const std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    run(line);
  }
}

void Commands::Stop() {
  asio::error_code ignored;
  input_.close(ignored);
}

void Commands::run(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string verb;
  words >> verb;
  if (verb.empty()) return;
  if (verb == "quit") {
    quit_();
    return;
  }
  if (verb == "start") {
    traffic_.Start();
    return;
  }
  if (verb == "call") {
    std::string from, to;
    words >> from >> to;
    const Endpoint* caller = board_.Find(from);
    const Endpoint* callee = board_.Find(to);
    if (caller == nullptr || callee == nullptr || from == to) {
      printer_(fmt::format("cannot call from \"{}\" to \"{}\"", from, to));
      return;
    }
    asio::co_spawn(input_.get_executor(), traffic_.PlaceCall(*caller, *callee),
                   [](std::exception_ptr failure) {
                     if (failure) std::rethrow_exception(failure);
                   });
    return;
  }
  printer_(fmt::format("unknown command: {}", verb));
}

}  // namespace telquist::pbxsim
