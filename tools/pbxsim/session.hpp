#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "ami/message.hpp"
#include "link.hpp"

namespace telquist::pbxsim {

class Server;

// One AMI connection (over TLS when the server has a certificate): the greeting, then actions read
// and answered in order; once logged in, the server's events too. Every write goes through one
// writer task, so messages never interleave.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Link link, Server& server);

  void Start();
  // Queues bytes for the client, waiting while the queue is full; false once the session is over.
  asio::awaitable<bool> Send(std::string bytes);
  // Ends the session once everything queued before it is written.
  void Finish();
  // Ends it at once.
  void Close();

 private:
  // Each task keeps the session alive through its argument.
  asio::awaitable<void> read(std::shared_ptr<Session> self);
  asio::awaitable<void> write(std::shared_ptr<Session> self);
  // Answers one action; a refused login and a Logoff finish the session.
  asio::awaitable<void> answer(const ami::Message& action);
  // Login with the secret, or with the key of the challenge this session was given.
  asio::awaitable<bool> logIn(const ami::Message& action);
  void end();

  Link link_;
  Server& server_;
  asio::experimental::channel<void(asio::error_code, std::string)> out_;
  bool loggedIn_ = false;
  std::string challenge_;  // the latest one asked for, until a login uses it
  bool finishing_ = false;
  bool ended_ = false;
};

// The value of a header, its name compared without regard to case as the PBX does; empty when the
// message has none.
std::string_view Header(const ami::Message& message, std::string_view name);

}  // namespace telquist::pbxsim
