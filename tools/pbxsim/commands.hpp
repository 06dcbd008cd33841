#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <functional>
#include <string_view>

#include "traffic.hpp"

namespace telquist::pbxsim {

// Commands read line by line from a file descriptor (standard input), so that a test or an operator
// decides when calls happen: "call A B" places an answered call from endpoint A to endpoint B,
// "start" begins the planned calls or replay, "quit" ends the simulator. The end of the input ends
// only the reading.
class Commands {
 public:
  Commands(const asio::any_io_executor& executor, int descriptor, Traffic& traffic,
           Switchboard& board, std::function<void()> quit, Printer printer);

  asio::awaitable<void> Run();
  void Stop();

 private:
  void run(std::string_view line);

  asio::posix::stream_descriptor input_;
  Traffic& traffic_;
  Switchboard& board_;
  std::function<void()> quit_;
  Printer printer_;
};

}  // namespace telquist::pbxsim
