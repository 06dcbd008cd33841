#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ami/message.hpp"
#include "support/inbox.hpp"

namespace telquist::testing {

// A PBX for tests: a TCP server on 127.0.0.1 that speaks AMI with the bytes a real PBX sent
// (the captures): the greeting on every connection, the login reply, and for other actions
// whatever script the test gives. It records every action it receives.
class ScriptedPbx {
 public:
  // Bytes to send back for an action; empty for silence.
  using Responder = std::function<std::string(const ami::Message& action)>;

  // Listens on `port` (0: any free port); throws when the port is taken.
  explicit ScriptedPbx(const asio::any_io_executor& executor, unsigned short port = 0);
  ~ScriptedPbx();

  std::string Port() const;

  // Login accepted with the captured reply (and the FullyBooted and SuccessfulAuth events that
  // follow it), or refused with the captured "Authentication failed" and the connection closed.
  void AcceptLogins(bool accept);
  // Replaces the captured greeting (with its line end) on the next connections.
  void SetGreeting(std::string greeting);
  // Answers actions with this name (case-insensitive) from now on.
  void On(std::string action, Responder responder);

  // Sends bytes on the current connection.
  void Send(std::string bytes);
  // Closes the current connection, as a PBX that stops does.
  void Drop();
  // Closes everything; the server accepts no more connections.
  void Stop();

  // Every action received, in order, on any connection.
  Inbox<ami::Message>& Actions();
  // One item per accepted connection.
  Inbox<int>& Connections();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace telquist::testing
