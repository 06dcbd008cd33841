/*
 * Accepts AMI connections, gives each a Session and passes events on to those logged in. all_
 * holds weak pointers to every connection, for closing them; sessions_ holds strong ones from
 * LoggedIn to Ended, for Broadcast. open_ counts sessions from Opened to Ended, and after Close
 * the drained callback runs when it reaches zero. None of this is locked, so calls must not
 * overlap on different threads.
 */
#include "server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "ami/challenge.hpp"
#include "session.hpp"

namespace telquist::pbxsim {

namespace {

// Errors come back as values instead of exceptions, so a closed acceptor or a cancelled timer
// simply resumes the coroutine.
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

// Compares every byte whatever the first difference, so the time taken tells nothing of the secret.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Past the end of b, ~a[i] takes the place of the absent byte: nothing is read out of bounds
    // and the XOR gives 0xFF. Bits are only ever added, so a mismatch stays.
    difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : ~a[i]));
  }
  return difference == 0;
}

}  // namespace

// Binds and listens at once, and throws if the port cannot be had. firstLogin_ never expires by
// itself: it serves as a signal, and cancelling it wakes the waiters.
Server::Server(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint,
               Switchboard& board, Credentials credentials, Printer printer)
    : acceptor_(executor, endpoint),
      board_(board),
      credentials_(std::move(credentials)),
      printer_(std::move(printer)),
      firstLogin_(executor, asio::steady_timer::time_point::max()) {}

Server::~Server() {
  Close();
}

asio::ip::tcp::endpoint Server::LocalEndpoint() const {
  return acceptor_.local_endpoint();
}

void Server::Start() {
  asio::co_spawn(acceptor_.get_executor(), accept(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

// closed_ and drained_ are set before any session is told to finish, because Ended tests both.
// Cancelling the timer releases whoever still waits in FirstLogin.
void Server::Close(std::function<void()> drained) {
  closed_ = true;
  drained_ = std::move(drained);
  asio::error_code ignored;
  acceptor_.close(ignored);
  firstLogin_.cancel();
  for (const auto& weak : all_) {
    if (const auto session = weak.lock()) session->Finish();
  }
  // Emptied before it is called, so the callback cannot run twice.
  if (open_ == 0 && drained_) std::exchange(drained_, {})();
}

// Goes through all_, so connections not yet logged in are closed too. The acceptor stays open and
// clients can reconnect.
void Server::Drop() {
  for (const auto& weak : all_) {
    if (const auto session = weak.lock()) session->Close();
  }
}

void Server::RefuseFor(std::chrono::steady_clock::duration duration) {
  refuseUntil_ = std::chrono::steady_clock::now() + duration;
}

void Server::DelayAnswers(std::string verb, std::chrono::steady_clock::duration delay) {
  if (delay <= std::chrono::steady_clock::duration::zero()) {
    delays_.erase(verb);
  } else {
    delays_.insert_or_assign(std::move(verb), delay);
  }
}

std::chrono::steady_clock::duration Server::AnswerDelay(std::string_view verb) const {
  const auto it = delays_.find(verb);
  return it == delays_.end() ? std::chrono::steady_clock::duration::zero() : it->second;
}

void Server::FinishSessions() {
  for (const auto& weak : all_) {
    if (const auto session = weak.lock()) session->Finish();
  }
}

asio::awaitable<void> Server::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUse);
    // Closing the acceptor ends the wait with an error, and so ends this loop.
    if (ec) co_return;
    if (std::chrono::steady_clock::now() < refuseUntil_) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Each event goes out as it happens, as the real PBX writes it; Nagle's algorithm would hold
    // small writes back for the client's delayed acknowledgement.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(Link(std::move(socket), tls_), *this);
    std::erase_if(all_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    all_.push_back(session);
    // Counted before the session starts, so its Ended cannot take open_ below zero.
    Opened();
    session->Start();
  }
}

// Calls add up: two for the same event lose the next two.
void Server::LoseNext(std::string event) {
  ++losses_[std::move(event)];
}

namespace {

// Removes the first event named `event` from `bytes` (whole messages); its text, or empty.
std::string TakeEvent(std::string& bytes, std::string_view event) {
  const std::string head = fmt::format("Event: {}\r\n", event);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    const std::size_t next = end + 4;
    // Neither text being less than the other means they are equal, ignoring case.
    if (bytes.size() - at >= head.size() &&
        !ami::CaseInsensitiveLess{}(std::string_view(bytes).substr(at, head.size()), head) &&
        !ami::CaseInsensitiveLess{}(head, std::string_view(bytes).substr(at, head.size()))) {
      std::string taken = bytes.substr(at, next - at);
      bytes.erase(at, next - at);
      return taken;
    }
    at = next;
  }
  return {};
}

}  // namespace

asio::awaitable<void> Server::Broadcast(std::string bytes) {
  for (auto it = losses_.begin(); it != losses_.end();) {
    // With two losses due and one matching event in `bytes`, one is taken and the other waits for
    // a later Broadcast.
    while (it->second > 0) {
      const std::string lost = TakeEvent(bytes, it->first);
      if (lost.empty()) break;
      --it->second;
      const std::size_t channel = lost.find("\r\nChannel: ");
      Print(fmt::format(
          "lost {} of {}", it->first,
          channel == std::string::npos
              ? std::string("no channel")
              : lost.substr(channel + 11, lost.find("\r\n", channel + 11) - channel - 11)));
    }
    it = it->second == 0 ? losses_.erase(it) : std::next(it);
  }
  // A copy, because sessions may log in or end while Send waits; it also keeps each receiver alive
  // until its turn.
  const std::vector<std::shared_ptr<Session>> receivers = sessions_;
  for (const auto& session : receivers) {
    std::string copy = bytes;
    co_await session->Send(std::move(copy));
  }
}

asio::awaitable<void> Server::FirstLogin() {
  // The flag is needed because a cancel does not reach waits that begin after it.
  if (!anyLogin_) co_await firstLogin_.async_wait(kUse);
}

bool Server::Accepts(std::string_view username, std::string_view secret) const {
  const bool user = username == credentials_.username;
  // The secret is compared even when the username is wrong.
  return SameSecret(secret, credentials_.secret) && user;
}

bool Server::AcceptsKey(std::string_view username, std::string_view challenge,
                        std::string_view key) const {
  const bool user = username == credentials_.username;
  return SameSecret(key, ami::ChallengeKey(challenge, credentials_.secret)) && user;
}

std::string Server::NewChallenge() {
  // Gives 0 to 999999999 without leading zeros: 12000000042 becomes 42.
  return std::to_string(challenges_() % 1'000'000'000);
}

void Server::LoggedIn(const std::shared_ptr<Session>& session) {
  sessions_.push_back(session);
  anyLogin_ = true;
  firstLogin_.cancel();
}

void Server::Opened() {
  ++open_;
}

void Server::Ended(const Session* session) {
  std::erase_if(sessions_, [&](const std::shared_ptr<Session>& s) { return s.get() == session; });
  // The count drops for sessions that never logged in as well, since Opened counted them.
  if (--open_ == 0 && closed_ && drained_) std::exchange(drained_, {})();
}

void Server::Print(std::string_view line) const {
  if (printer_) printer_(line);
}

}  // namespace telquist::pbxsim
