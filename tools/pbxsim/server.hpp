#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ami/message.hpp"
#include "switchboard.hpp"

namespace telquist::pbxsim {

class Session;

// Where the simulator says what happens (one line each: listening, logins, calls).
using Printer = std::function<void(std::string_view line)>;

struct Credentials {
  std::string username;
  std::string secret;
};

// The AMI side of the simulated PBX: accepts connections, lets each session log in, and writes
// events to every logged-in session.
class Server {
 public:
  Server(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint,
         Switchboard& board, Credentials credentials, Printer printer);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::tcp::endpoint LocalEndpoint() const;
  // Connections accepted from now on speak TLS with this context.
  void UseTls(std::shared_ptr<asio::ssl::context> context) { tls_ = std::move(context); }
  void Start();
  // Stops accepting; every session closes once what is queued for it is written, and then
  // `drained` runs (at once when no session is open).
  void Close(std::function<void()> drained = {});

  // Closes every session at once, as a network that fails does.
  void Drop();
  // Ends every session once what is queued for it is written.
  void FinishSessions();
  // Connections that come within `duration` from now are closed at once, unanswered.
  void RefuseFor(std::chrono::steady_clock::duration duration);
  // The answer to every action named `verb` (case-insensitive) waits `delay` (zero: none).
  void DelayAnswers(std::string verb, std::chrono::steady_clock::duration delay);
  std::chrono::steady_clock::duration AnswerDelay(std::string_view verb) const;

  // The next event named `event` (case-insensitive) that Broadcast is given is written to no one,
  // as an event lost by the PBX would be.
  void LoseNext(std::string event);

  // Writes `bytes` to every session logged in at the call, in order; waits while a session's
  // queue is full, so a slow reader slows the traffic rather than losing it.
  asio::awaitable<void> Broadcast(std::string bytes);
  // Returns once a client has logged in (at once when one has).
  asio::awaitable<void> FirstLogin();

  // For the sessions.
  Switchboard& Board() noexcept { return board_; }
  bool Accepts(std::string_view username, std::string_view secret) const;
  // A challenge login's key: the MD5 of `challenge` and the secret, in hex.
  bool AcceptsKey(std::string_view username, std::string_view challenge,
                  std::string_view key) const;
  // A fresh challenge, a decimal number as the PBX gives.
  std::string NewChallenge();
  const std::string& Username() const noexcept { return credentials_.username; }
  void Opened();
  void LoggedIn(const std::shared_ptr<Session>& session);
  // Once per session, when it is over.
  void Ended(const Session* session);
  void Print(std::string_view line) const;

 private:
  asio::awaitable<void> accept();

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::mt19937_64 challenges_{std::random_device{}()};
  Switchboard& board_;
  Credentials credentials_;
  Printer printer_;
  std::vector<std::shared_ptr<Session>> sessions_;  // logged in
  std::vector<std::weak_ptr<Session>> all_;
  asio::steady_timer firstLogin_;
  bool anyLogin_ = false;
  std::size_t open_ = 0;
  bool closed_ = false;
  std::function<void()> drained_;
  std::chrono::steady_clock::time_point refuseUntil_{};
  std::map<std::string, std::chrono::steady_clock::duration, ami::CaseInsensitiveLess> delays_;
  std::map<std::string, int, ami::CaseInsensitiveLess> losses_;
};

}  // namespace telquist::pbxsim
