#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ami/message.hpp"

namespace telquist::ami::testing {

// Every byte a real PBX sent on one AMI session, from the fixtures (NAME.txt, or the unpacked
// load capture "load-200-calls").
std::string ReadCapture(std::string_view name);

// One action of a capture and what the PBX sent from that action until the next one.
struct Exchange {
  std::size_t offset = 0;  // bytes received before the action was sent
  Message action;
  std::string reply;
};

// The actions of NAME.sent.txt matched with the bytes of NAME.txt that answered them.
std::vector<Exchange> ReadExchanges(std::string_view name);

// `reply` with the ActionID the capture used replaced by `actionId`, so that a scripted PBX can
// answer a client's own action with the captured bytes.
std::string WithActionID(std::string reply, std::string_view capturedId, std::string_view actionId);

// The greeting line with its CR LF, as the PBX sent it.
std::string CapturedGreeting();

}  // namespace telquist::ami::testing
