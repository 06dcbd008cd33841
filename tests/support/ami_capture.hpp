#pragma once

// The sessions a real PBX had with the service (tests/fixtures/ami-captures), as test input. A
// capture that cannot be read throws with its path: a missing fixture fails the test that wanted
// it instead of reading as a session in which nothing happened.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ami/message.hpp"
#include "base/event_map.hpp"

namespace telquist::testing {

// Every byte a real PBX sent on one AMI session, from the fixtures (NAME.txt, or the unpacked
// load capture "load-200-calls").
std::string ReadCapture(std::string_view name);

// The messages of the session NAME as "Key: Value" maps, in order. Only what tests need: a
// message ends at an empty line; the greeting line and anything without ": " is skipped.
std::vector<core::EventMap> CaptureMessages(std::string_view name);

// The events of `messages` whose "Event" is `kind`, in order.
std::vector<core::EventMap> EventsOf(const std::vector<core::EventMap>& messages,
                                     std::string_view kind);

// One action of a capture and what the PBX sent from that action until the next one.
struct Exchange {
  std::size_t offset = 0;  // bytes received before the action was sent
  ami::Message action;
  std::string reply;
};

// The actions of NAME.sent.txt matched with the bytes of NAME.txt that answered them.
std::vector<Exchange> ReadExchanges(std::string_view name);

// `reply` with the ActionID the capture used replaced by `actionId`, so that a scripted PBX can
// answer a client's own action with the captured bytes.
std::string WithActionID(std::string reply, std::string_view capturedId, std::string_view actionId);

// The greeting line with its CR LF, as the PBX sent it.
std::string CapturedGreeting();

}  // namespace telquist::testing
