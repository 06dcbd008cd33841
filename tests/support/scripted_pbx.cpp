/*
 * Runs a TCP server as coroutines on the caller's executor. Accept starts two tasks per
 * connection: Serve parses the incoming bytes, records each action and picks the answer, and Write
 * sends what has been queued. Answers and Send meet in the connection's `out` channel, where an
 * empty string means "close after what came before". The public methods change the shared State
 * directly and without locks, so they and the coroutines must not run at the same time.
 */
#include "support/scripted_pbx.hpp"

#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "ami/parser.hpp"
#include "support/ami_capture.hpp"

namespace telquist::testing {

namespace {

using asio::ip::tcp;

// Completion of the server's tasks: an exception there is a broken test, not a quiet one.
void Checked(const std::exception_ptr& failure) {
  if (failure) ADD_FAILURE() << "a task of the scripted PBX ended with an exception";
}
// Errors come back as the first tuple element instead of being thrown, so a closed socket ends a
// loop quietly and Checked sees only real exceptions.
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), out(socket.get_executor(), 1024) {}

  // Ends both tasks of the connection: the pending read in Serve fails, and Write stops on the
  // closed channel or on a failed write.
  void Close() {
    asio::error_code ignored;
    socket.close(ignored);
    out.close();
  }

  // Declared before `out`, whose initializer takes its executor from this socket.
  tcp::socket socket;
  // Every write goes through one writer task, so writes never interleave.
  asio::experimental::channel<void(asio::error_code, std::string)> out;
};

}  // namespace

// Each coroutine takes a shared_ptr to the State as a parameter, even where it is unnamed. The
// coroutine frame holds that copy, so `this` stays valid after the ScriptedPbx is gone.
struct ScriptedPbx::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& executor, unsigned short port)
      : acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
        actions(executor),
        connections(executor) {
    const std::string login = ReadCapture("login-ok");
    // Just past the first line end: for "AMI/1\r\nResponse" find gives 6, so the greeting is the
    // first 7 characters. With no line end, npos + 1 wraps to 0 and the greeting is empty.
    const std::size_t greetingEnd = login.find('\n') + 1;
    greeting = login.substr(0, greetingEnd);
    // The login reply and the two events that follow it, up to the Logoff of the capture.
    const auto exchanges = ReadExchanges("login-ok");
    loginAccepted = exchanges.at(0).reply;
    loginRefused = ReadExchanges("login-bad").at(0).reply;
  }

  asio::awaitable<void> Accept(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      // Stop closes the acceptor, which completes the pending accept with an error and ends this
      // loop.
      if (ec) co_return;
      auto connection = std::make_shared<Connection>(std::move(socket));
      // Send and Drop act on the newest connection; an older one stays open and is still served.
      current = connection;
      all.push_back(connection);
      connections.Put(1);
      asio::co_spawn(acceptor.get_executor(), Write(self, connection), Checked);
      asio::co_spawn(acceptor.get_executor(), Serve(self, connection), Checked);
    }
  }

  asio::awaitable<void> Write(std::shared_ptr<State>, std::shared_ptr<Connection> connection) {
    for (;;) {
      auto [ec, bytes] = co_await connection->out.async_receive(kUse);
      if (ec) co_return;
      if (bytes.empty()) {  // the sign to close once everything before it is written
        connection->Close();
        co_return;
      }
      auto [writeError, n] =
          co_await asio::async_write(connection->socket, asio::buffer(bytes), kUse);
      if (writeError) co_return;
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<State>, std::shared_ptr<Connection> connection) {
    // An empty greeting must not be queued, since Write would take it as the sign to close.
    if (!greeting.empty()) connection->out.try_send(asio::error_code{}, greeting);
    ami::Parser parser;
    std::vector<char> buffer(8192);
    for (;;) {
      auto [ec, n] = co_await connection->socket.async_read_some(asio::buffer(buffer), kUse);
      if (ec) {
        connection->Close();
        co_return;
      }
      parser.Feed(std::string_view(buffer.data(), n));
      ami::Message action;
      // One read may bring part of an action or several. The parser lives as long as the
      // connection, so a partial action is completed by a later read.
      while (parser.Next(action) == ami::Parser::Result::kMessage) {
        // Recorded before it is answered, so actions that get no answer are seen by the test too.
        actions.Put(action);
        Answer(*connection, action);
      }
    }
  }

  void Answer(Connection& connection, const ami::Message& action) {
    const auto verb = action.find("Action");
    if (verb == action.end()) return;
    // Neither name sorts before the other, so they are equal apart from case: "LOGIN" matches as
    // well. Logins return below without a look at the responders.
    if (!ami::CaseInsensitiveLess{}(verb->second, "login") &&
        !ami::CaseInsensitiveLess{}("login", verb->second)) {
      if (accept) {
        connection.out.try_send(asio::error_code{}, loginAccepted);
      } else {
        connection.out.try_send(asio::error_code{}, loginRefused);
        // Queued behind the refusal so that the client still receives it; calling Close here would
        // shut the socket before Write had sent the reply.
        connection.out.try_send(asio::error_code{}, std::string());
      }
      return;
    }
    const auto responder = responders.find(verb->second);
    if (responder == responders.end()) return;
    // Runs inside Serve, so an exception from the script ends that task and fails the test through
    // Checked.
    std::string reply = responder->second(action);
    if (!reply.empty()) connection.out.try_send(asio::error_code{}, std::move(reply));
  }

  tcp::acceptor acceptor;
  std::string greeting;
  std::string loginAccepted;
  std::string loginRefused;
  bool accept = true;
  std::map<std::string, Responder, ami::CaseInsensitiveLess> responders;
  std::shared_ptr<Connection> current;
  // Weak, so that a finished connection is freed while Stop can still find the live ones.
  std::vector<std::weak_ptr<Connection>> all;
  Inbox<ami::Message> actions;
  Inbox<int> connections;
};

ScriptedPbx::ScriptedPbx(const asio::any_io_executor& executor, unsigned short port)
    : state_(std::make_shared<State>(executor, port)) {
  asio::co_spawn(executor, state_->Accept(state_), Checked);
}

ScriptedPbx::~ScriptedPbx() {
  // Needed because the coroutines share the State: dropping state_ alone would leave them running.
  Stop();
}

std::string ScriptedPbx::Port() const {
  // Asks the socket, so a requested port 0 gives the port actually chosen. It throws once Stop has
  // closed the acceptor.
  return std::to_string(state_->acceptor.local_endpoint().port());
}

void ScriptedPbx::AcceptLogins(bool accept) {
  state_->accept = accept;
}
void ScriptedPbx::SetGreeting(std::string greeting) {
  state_->greeting = std::move(greeting);
}
void ScriptedPbx::On(std::string action, Responder responder) {
  // The map ignores case, so a responder for "ping" replaces one for "Ping".
  state_->responders.insert_or_assign(std::move(action), std::move(responder));
}

void ScriptedPbx::Send(std::string bytes) {
  if (state_->current) state_->current->out.try_send(asio::error_code{}, std::move(bytes));
}

void ScriptedPbx::Drop() {
  // Closes at once, without waiting for queued bytes; Send then does nothing until another client
  // connects.
  if (state_->current) state_->current->Close();
  state_->current.reset();
}

void ScriptedPbx::Stop() {
  asio::error_code ignored;
  state_->acceptor.close(ignored);
  for (const auto& weak : state_->all) {
    if (const auto connection = weak.lock()) connection->Close();
  }
  state_->current.reset();
  // Frees what the responders captured now, as coroutines that are still ending may hold the State
  // a while longer.
  state_->responders.clear();
}

Inbox<ami::Message>& ScriptedPbx::Actions() {
  return state_->actions;
}
Inbox<int>& ScriptedPbx::Connections() {
  return state_->connections;
}

}  // namespace telquist::testing
