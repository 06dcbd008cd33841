#include "session.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>

#include "ami/parser.hpp"
#include "replies.hpp"
#include "server.hpp"

namespace telquist::pbxsim {

namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
// Messages queued for one client before a writer of events has to wait.
constexpr std::size_t kQueue = 256;
// Queued messages are written together up to about this many bytes.
constexpr std::size_t kWriteBatch = 64 * 1024;
// A refused login is answered only after this pause, as the PBX does.
constexpr auto kRefusalPause = std::chrono::seconds(1);

bool Is(std::string_view a, std::string_view b) {
  return !ami::CaseInsensitiveLess{}(a, b) && !ami::CaseInsensitiveLess{}(b, a);
}

}  // namespace

std::string_view Header(const ami::Message& message, std::string_view name) {
  for (const auto& [key, value] : message) {
    if (Is(key, name)) return value;
  }
  return {};
}

Session::Session(Link link, Server& server)
    : link_(std::move(link)), server_(server), out_(link_.Executor(), kQueue) {}

void Session::Start() {
  const auto report = [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  };
  asio::co_spawn(link_.Executor(), write(shared_from_this()), report);
  asio::co_spawn(link_.Executor(), read(shared_from_this()), report);
}

asio::awaitable<bool> Session::Send(std::string bytes) {
  if (finishing_ || !out_.is_open()) co_return false;
  auto [ec] = co_await out_.async_send(asio::error_code{}, std::move(bytes), kUse);
  co_return !ec;
}

void Session::Finish() {
  if (finishing_) return;
  finishing_ = true;
  // The empty item is the writer's sign to end the stream once everything before it is written;
  // it waits for room like any other.
  asio::co_spawn(
      link_.Executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->out_.async_send(asio::error_code{}, std::string(), kUse);
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
}

void Session::end() {
  Close();
  if (ended_) return;
  ended_ = true;
  server_.Ended(this);
}

void Session::Close() {
  finishing_ = true;
  link_.Close();
  out_.close();
}

// The task holds the session alive through its argument.
asio::awaitable<void> Session::write(std::shared_ptr<Session>) {
  std::string batch;
  for (;;) {
    auto [ec, bytes] = co_await out_.async_receive(kUse);
    if (ec) break;
    bool last = bytes.empty();
    batch = std::move(bytes);
    while (!last && batch.size() < kWriteBatch &&
           out_.try_receive([&](asio::error_code, std::string more) {
             if (more.empty()) {
               last = true;
             } else {
               batch.append(more);
             }
           })) {
    }
    if (!batch.empty()) {
      if (co_await link_.Write(asio::buffer(batch))) break;
    }
    if (last) {
      // Only the sending side ends: the session is over once the client, having read
      // everything, closes its side too. Closing here could reset the connection and drop what
      // the client has not read yet.
      link_.ShutdownSend();
      co_return;
    }
  }
  end();
}

asio::awaitable<void> Session::read(std::shared_ptr<Session>) {
  if (const auto handshake = co_await link_.Handshake()) {
    server_.Print(fmt::format("TLS handshake failed: {}", handshake.message()));
    end();
    co_return;
  }
  std::string greeting(kGreeting);
  if (!co_await Send(std::move(greeting))) co_return;
  ami::Parser parser;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await link_.ReadSome(asio::buffer(buffer));
    if (ec) break;
    parser.Feed(std::string_view(buffer.data(), n));
    ami::Message action;
    // Once the session is finishing, what the client still sends is read and dropped.
    ami::Parser::Result result = ami::Parser::Result::kNeedMore;
    while (!finishing_ && (result = parser.Next(action)) == ami::Parser::Result::kMessage) {
      co_await answer(action);
    }
    if (result == ami::Parser::Result::kError) break;
  }
  // The client left or sent what cannot be read: nothing more is written to it.
  end();
}

asio::awaitable<bool> Session::logIn(const ami::Message& action) {
  const std::string_view username = Header(action, "Username");
  if (Header(action, "AuthType").empty())
    co_return server_.Accepts(username, Header(action, "Secret"));
  // A key answers one challenge only, and only the MD5 one.
  const std::string challenge = std::exchange(challenge_, std::string());
  co_return Is(Header(action, "AuthType"), "MD5") && !challenge.empty() &&
      server_.AcceptsKey(username, challenge, Header(action, "Key"));
}

asio::awaitable<void> Session::answer(const ami::Message& action) {
  const std::string_view verb = Header(action, "Action");
  const std::string actionId(Header(action, "ActionID"));
  Switchboard& board = server_.Board();
  // Each reply is built into a local before it is awaited (g++ 12 temporaries: see
  // CONTRIBUTING.md).
  std::string reply;
  bool last = false;

  if (const auto delay = server_.AnswerDelay(verb); delay.count() > 0) {
    server_.Print(
        fmt::format("answering {} in {} ms", verb,
                    std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    asio::steady_timer wait(link_.Executor(), delay);
    co_await wait.async_wait(kUse);
    if (finishing_) co_return;
  }
  if (Is(verb, "Challenge")) {
    if (!Is(Header(action, "AuthType"), "MD5")) {
      reply = MustSpecifyAuthType(actionId);
    } else {
      challenge_ = server_.NewChallenge();
      reply = ChallengeReply(actionId, challenge_);
    }
  } else if (Is(verb, "Login")) {
    const std::string username(Header(action, "Username"));
    if (co_await logIn(action)) {
      loggedIn_ = true;
      reply = LoginAccepted(actionId, username, board.Uptime());
      co_await Send(std::move(reply));
      server_.Print(fmt::format("login accepted for {}", username));
      server_.LoggedIn(shared_from_this());
      co_return;
    }
    server_.Print(fmt::format("login refused for {}", username));
    asio::steady_timer pause(link_.Executor(), kRefusalPause);
    co_await pause.async_wait(kUse);
    reply = LoginRefused(actionId);
    last = true;
  } else if (Is(verb, "Logoff")) {
    reply = Goodbye(actionId);
    last = true;
  } else if (!loggedIn_) {
    reply = AuthenticationRequired(actionId);
  } else if (Is(verb, "Ping")) {
    reply = Pong(actionId);
  } else if (Is(verb, "PJSIPShowEndpoint")) {
    const std::string_view number = Header(action, "Endpoint");
    const Endpoint* endpoint = board.Find(number);
    if (number.empty()) {
      reply = MissingEndpointParameter(actionId);
    } else if (endpoint == nullptr) {
      reply = UnknownEndpoint(number, actionId);
    } else {
      reply = EndpointDetail(board, *endpoint, actionId);
    }
  } else if (Is(verb, "PJSIPShowEndpoints")) {
    reply = EndpointList(board, actionId);
  } else if (Is(verb, "CoreShowChannels")) {
    reply = ChannelList(board, actionId);
  } else {
    reply = UnknownCommand(actionId);
  }
  co_await Send(std::move(reply));
  if (last) Finish();
}

}  // namespace telquist::pbxsim
