#pragma once

#include <string>

#include "switchboard.hpp"

namespace telquist::pbxsim {

// One answered call from `caller` to `callee`, told in the events a PBX writes for it, phase by
// phase. Each phase returns its events as bytes and moves the switchboard's channels and device
// states on. Phases go Dial, Answer, HangUp, once each; a call destroyed earlier takes its channels
// off the switchboard without events.
class Call {
 public:
  Call(Switchboard& board, const Endpoint& caller, const Endpoint& callee);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The caller's channel is created, dials the callee, whose channel rings: DialBegin on the
  // caller's channel, the callee RINGING, the caller INUSE.
  std::string Dial();
  // The callee answers; both channels enter one bridge, the callee first.
  std::string Answer();
  // The caller hangs up; both channels end, the caller's first.
  std::string HangUp();

  const Channel& Caller() const noexcept { return caller_; }
  const Channel& Callee() const noexcept { return callee_; }

 private:
  void deviceState(std::string& out, const Channel& channel, int ringing, int busy);
  void varSet(std::string& out, const Channel& channel, std::string_view name,
              std::string_view value);
  void channelEvent(std::string& out, std::string_view event, const Channel& channel,
                    std::string_view privilege = "call,all");
  Block bridgeHeader(std::string_view event, int channels);
  void close(const Channel& channel);

  Switchboard& board_;
  Channel caller_;
  Channel callee_;
  std::string bridgeId_;
  std::string callId_;
  bool callerOpen_ = false;
  bool calleeOpen_ = false;
};

}  // namespace telquist::pbxsim
