#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <string_view>

#include "traffic.hpp"

namespace telquist::pbxsim {

// "30s", "500ms", "2m" or a bare number of seconds; nothing for anything else.
std::optional<std::chrono::milliseconds> ParseHold(std::string_view text);

// Commands read line by line from a file descriptor (standard input), so that a test or an operator
// decides when things happen: "call A B" places an answered call from endpoint A to endpoint B
// ("call A B hold 30s" keeps it answered that long), "drop [DOWN]" closes every AMI session at
// once, "restart [DOWN]" tears every call down without an event and ends the sessions as a
// restarting PBX does (both refuse connections for DOWN), "delay ACTION DURATION" holds back the
// answers to an action, "start" begins the planned calls or replay, "quit" ends the simulator.
// A feature's name ("ringgroup 101 102 103", "atxfer 101 102 103 hold 30s", ...) runs that feature
// among the endpoints named (with "step", each pause lasts until "next"), "lose EVENT" swallows the
// next event of that name, "devstate N STATE" tells a device state, "unreachable N" and
// "reachable N" make N's contact stop answering the PBX and answer again, "pause" and "resume"
// hold the traffic where it is and let it go on. The end of the input ends only the reading.
class Commands {
 public:
  Commands(const asio::any_io_executor& executor, int descriptor, Traffic& traffic, Server& server,
           Switchboard& board, std::function<void()> quit, Printer printer);

  asio::awaitable<void> Run();
  void Stop();

 private:
  void run(std::string_view line);
  // "KIND A B ... [hold DURATION] [step]": the feature KIND among those endpoints.
  void feature(const std::string& kind, std::istream& words);

  asio::posix::stream_descriptor input_;
  Traffic& traffic_;
  Server& server_;
  Switchboard& board_;
  std::function<void()> quit_;
  Printer printer_;
};

}  // namespace telquist::pbxsim
