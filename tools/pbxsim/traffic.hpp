#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server.hpp"
#include "switchboard.hpp"

namespace telquist::pbxsim {

struct TrafficPlan {
  std::uint64_t calls = 0;
  double rate = 0;  // calls started per second; 0: each call once the one before has ended
  std::chrono::milliseconds ringTime{0};
  std::chrono::milliseconds talkTime{0};
  std::vector<std::string> replay;  // recorded events to send instead of calls
};

// The call traffic of the simulated PBX, written to every logged-in client.
class Traffic {
 public:
  Traffic(Server& server, Switchboard& board, TrafficPlan plan);

  // One answered call from `caller` to `callee`, now: dial, ring, answer, talk, hang up. Says
  // "call N A -> B dialed: U1 U2" (the Uniqueid of each side) and "call N A -> B ended".
  asio::awaitable<void> PlaceCall(Endpoint caller, Endpoint callee);
  // Once a client has logged in: the planned calls, the n-th from endpoint n to endpoint n + 1
  // (round the list), or the recorded events. Returns when all are written.
  asio::awaitable<void> Run();

 private:
  asio::awaitable<void> calls();
  asio::awaitable<void> replay();

  Server& server_;
  Switchboard& board_;
  TrafficPlan plan_;
  std::uint64_t placed_ = 0;
};

}  // namespace telquist::pbxsim
