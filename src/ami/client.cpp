#include "ami/client.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "ami/action_id.hpp"
#include "ami/action_writer.hpp"
#include "ami/parser.hpp"
#include "ami/time_text.hpp"
#include "deadline/watchdog.hpp"

namespace telquist::ami {

namespace {

using asio::ip::tcp;
using deadline::Watchdog;
using Duration = std::chrono::steady_clock::duration;

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
// The greeting is one short line, taken with one read of at most this many bytes.
constexpr std::size_t kGreetingRead = 100;
constexpr std::size_t kReadChunk = 64 * 1024;
// Actions are written one at a time; the slack only holds actions whose session ended.
constexpr std::size_t kWriteSlots = 8;

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

std::string Now() {
  return Rfc3339Nano(std::chrono::system_clock::now());
}

// One TCP connection with the PBX, from the connect attempt until it is closed.
struct Session {
  explicit Session(const asio::any_io_executor& executor)
      : socket(executor), writes(executor, kWriteSlots) {}

  // Records the first failure and ends the connection; its reader and writer then stop.
  void Fail(std::string reason) {
    if (failure.empty()) failure = std::move(reason);
    asio::error_code ignored;
    socket.close(ignored);
    writes.close();
  }

  tcp::socket socket;
  asio::experimental::channel<void(asio::error_code, std::string)> writes;
  Parser parser;
  std::uint64_t sequence = 0;
  std::string received;  // TimeReceived of the bytes of the latest read
  std::string failure;
};

// The action waiting for its response; lives in the frame of the Action call.
struct Pending {
  Pending(const asio::any_io_executor& executor, std::string actionId, Duration limit)
      : id(std::move(actionId)), timer(executor, limit) {}

  std::string id;
  asio::steady_timer timer;  // cancelled early when the response comes
  std::optional<Message> response;
};

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, ClientOptions options)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        queue_(executor_, options_.queueCapacity),
        actionLock_(executor_, 1),
        pause_(executor_),
        resolver_(executor_) {}

  void AddConnectHook(ConnectHook hook) { connectHooks_.push_back(std::move(hook)); }
  void AddErrorHook(ErrorHook hook) { errorHooks_.push_back(std::move(hook)); }

  std::optional<Error> AddEventHandler(std::string_view name, EventHandler handler) {
    auto it = handlers_.lower_bound(name);
    if (it != handlers_.end() && !CaseInsensitiveLess{}(name, it->first)) {
      return Error("event handler already registered: " + std::string(name));
    }
    handlers_.emplace_hint(it, std::string(name), std::move(handler));
    return std::nullopt;
  }

  std::optional<Error> RemoveEventHandler(std::string_view name) {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return Error("no event handler registered: " + std::string(name));
    handlers_.erase(it);
    return std::nullopt;
  }

  void Connect() {
    if (started_ || stopped_) return;
    started_ = true;
    spawn(run(shared_from_this()));
    spawn(dispatch(shared_from_this()));
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    pause_.cancel();
    resolver_.cancel();
    if (attempt_) attempt_->Fail("client stopped");
    session_.reset();
    queue_.close();
    actionLock_.close();
    if (pending_ != nullptr) pending_->timer.cancel();
    connectHooks_.clear();
    errorHooks_.clear();
    handlers_.clear();
  }

  bool Connected() const noexcept { return session_ != nullptr; }

  asio::awaitable<std::expected<Message, Error>> Action(std::shared_ptr<Impl> keepAlive,
                                                        Message action) {
    (void)keepAlive;
    if (!session_) co_return std::unexpected(Error(std::string(kNotConnected)));
    auto [lockError] = co_await actionLock_.async_send(asio::error_code{}, true, kUse);
    if (lockError) co_return std::unexpected(Error(std::string(kNotConnected)));
    ScopeExit unlock([this] { actionLock_.try_receive([](asio::error_code, bool) {}); });

    // The session may have ended while an earlier action held the lock.
    const auto session = session_;
    if (!session) co_return std::unexpected(Error(std::string(kNotConnected)));
    auto id = action.find("ActionID");
    if (id == action.end()) {
      auto fresh = NewActionID();
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      id = action.emplace("ActionID", std::move(*fresh)).first;
    }
    auto bytes = WriteAction(action);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));

    Pending pending(executor_, id->second, options_.actionTimeout);
    pending_ = &pending;
    ScopeExit unpend([this] { pending_ = nullptr; });
    // Fails only when this session's writer is gone: the time-out then answers.
    (void)session->writes.try_send(asio::error_code{}, std::move(*bytes));
    co_await pending.timer.async_wait(kUse);
    if (pending.response) co_return std::move(*pending.response);
    co_return Message{{"Error", "Timeout"}};
  }

 private:
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(executor_, std::move(task),
                   [weak = weak_from_this()](const std::exception_ptr& failure) {
                     if (!failure) return;
                     const auto self = weak.lock();
                     if (!self) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       self->report(std::string("ami task failed: ") + e.what());
                     } catch (...) {
                       self->report("ami task failed");
                     }
                   });
  }

  void report(const std::string& reason) const {
    if (stopped_) return;
    for (const auto& hook : errorHooks_)
      hook(reason);
  }

  asio::awaitable<void> pause() {
    if (stopped_) co_return;
    pause_.expires_after(options_.reconnectInterval);
    co_await pause_.async_wait(kUse);
  }

  // The session task: connect, greeting, login, then read until the session is lost; again after
  // a pause, for as long as the client runs.
  asio::awaitable<void> run(std::shared_ptr<Impl> keepAlive) {
    while (!stopped_) {
      auto session = std::make_shared<Session>(executor_);
      attempt_ = session;
      if (!co_await open(*session)) {
        session->Fail("connect failed");
        report(std::string(kReconnectFailed));
        co_await pause();
        continue;
      }
      auto greeting = co_await readGreeting(*session);
      if (!greeting) {
        session->Fail(greeting.error());
        report("Asterisk connection error: " + greeting.error());
        co_await pause();
        continue;
      }
      if (auto refusal = co_await logIn(*session)) {
        session->Fail(*refusal);
        report("Asterisk login error: " + *refusal);
        co_await pause();
        continue;
      }
      if (stopped_) break;
      session_ = session;
      spawn(runConnectHooks(keepAlive, *greeting));
      spawn(write(keepAlive, session));
      co_await read(*session);
      if (session_ == session) session_.reset();
      session->Fail("session ended");
      report("AMI TCP ERROR: " + session->failure);
      co_await pause();
    }
    attempt_.reset();
  }

  asio::awaitable<bool> open(Session& session) {
    Watchdog watchdog(executor_, options_.connectTimeout, [this, &session] {
      resolver_.cancel();
      asio::error_code ignored;
      session.socket.close(ignored);
    });
    auto [resolveError, endpoints] =
        co_await resolver_.async_resolve(options_.host, options_.port, kUse);
    if (resolveError || stopped_ || watchdog.Expired()) co_return false;
    auto [connectError, endpoint] = co_await asio::async_connect(session.socket, endpoints, kUse);
    co_return !connectError && !stopped_ && !watchdog.Expired();
  }

  // The greeting line, without its line end. Whatever follows it in the same read is the start
  // of the first message.
  asio::awaitable<std::expected<std::string, std::string>> readGreeting(Session& session) {
    Watchdog watchdog(executor_, options_.connectTimeout, [&session] {
      asio::error_code ignored;
      session.socket.close(ignored);
    });
    std::array<char, kGreetingRead> buffer{};
    auto [ec, n] = co_await session.socket.async_read_some(asio::buffer(buffer), kUse);
    if (ec) co_return std::unexpected(watchdog.Reason(ec));
    session.received = Now();
    const std::string_view text(buffer.data(), n);
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lf != std::string_view::npos) session.parser.Feed(text.substr(lf + 1));
    co_return std::string(line);
  }

  // Sends Login and reads one reply. Returns why the login failed, or nothing.
  asio::awaitable<std::optional<std::string>> logIn(Session& session) {
    auto bytes = WriteAction(
        {{"Action", "Login"}, {"Username", options_.username}, {"Secret", options_.password}});
    if (!bytes) co_return bytes.error().Text();
    Watchdog watchdog(executor_, options_.connectTimeout, [&session] {
      asio::error_code ignored;
      session.socket.close(ignored);
    });
    auto [writeError, written] =
        co_await asio::async_write(session.socket, asio::buffer(*bytes), kUse);
    if (writeError) co_return watchdog.Reason(writeError);

    Message reply;
    for (;;) {
      const auto result = session.parser.Next(reply);
      if (result == Parser::Result::kMessage) break;
      if (result == Parser::Result::kError) co_return session.parser.ErrorText();
      std::array<char, 4096> buffer{};
      auto [ec, n] = co_await session.socket.async_read_some(asio::buffer(buffer), kUse);
      if (ec) co_return watchdog.Reason(ec);
      session.received = Now();
      session.parser.Feed(std::string_view(buffer.data(), n));
    }
    const auto response = reply.find("Response");
    const auto message = reply.find("Message");
    if ((response != reply.end() && response->second == "Success") ||
        (message != reply.end() && message->second == "Authentication accepted")) {
      co_return std::nullopt;
    }
    co_return message != reply.end() ? message->second : std::string();
  }

  asio::awaitable<void> runConnectHooks(std::shared_ptr<Impl> keepAlive, std::string greeting) {
    (void)keepAlive;
    // By index: a hook may add hooks while an earlier one waits.
    for (std::size_t i = 0; i < connectHooks_.size() && !stopped_; ++i) {
      const auto hook = connectHooks_[i];
      co_await hook(greeting);
    }
  }

  // The reader: parses what arrives, answers the pending action, and queues every message for
  // the dispatcher, stalling while the queue is full.
  asio::awaitable<void> read(Session& session) {
    std::vector<char> buffer(kReadChunk);
    Message message;
    for (;;) {
      for (;;) {
        const auto result = session.parser.Next(message);
        if (result == Parser::Result::kNeedMore) break;
        if (result == Parser::Result::kError) {
          session.Fail(session.parser.ErrorText());
          co_return;
        }
        message.insert_or_assign("#", std::to_string(session.sequence++));
        message.insert_or_assign("TimeReceived", session.received);
        answerPending(message);
        if (!queue_.try_send(asio::error_code{}, std::move(message))) {
          if (!queue_.is_open()) co_return;
          report(std::string(kQueueFull));
          auto [ec] = co_await queue_.async_send(asio::error_code{}, std::move(message), kUse);
          if (ec) co_return;
        }
        message = Message();
      }
      auto [ec, n] = co_await session.socket.async_read_some(asio::buffer(buffer), kUse);
      if (ec) {
        session.Fail(ec.message());
        co_return;
      }
      session.received = Now();
      session.parser.Feed(std::string_view(buffer.data(), n));
    }
  }

  void answerPending(const Message& message) {
    if (pending_ == nullptr || pending_->response) return;
    const auto id = message.find("ActionID");
    if (id == message.end() || id->second != pending_->id) return;
    pending_->response = message;
    pending_->timer.cancel();
  }

  // The writer of one session; what is queued for it after it ended is never sent.
  asio::awaitable<void> write(std::shared_ptr<Impl> keepAlive, std::shared_ptr<Session> session) {
    (void)keepAlive;
    for (;;) {
      auto [ec, bytes] = co_await session->writes.async_receive(kUse);
      if (ec) co_return;
      auto [writeError, n] = co_await asio::async_write(session->socket, asio::buffer(bytes), kUse);
      if (writeError) {
        session->Fail(writeError.message());
        co_return;
      }
    }
  }

  // The one dispatcher: messages in arrival order, each to the handler of its "Event", if any.
  asio::awaitable<void> dispatch(std::shared_ptr<Impl> keepAlive) {
    (void)keepAlive;
    for (;;) {
      auto [ec, message] = co_await queue_.async_receive(kUse);
      if (ec) co_return;
      const auto event = message.find("Event");
      if (event == message.end()) continue;
      const auto entry = handlers_.find(event->second);
      if (entry == handlers_.end()) continue;
      const auto handler = entry->second;  // a copy: the handler may remove itself
      try {
        co_await handler(message);
      } catch (const std::exception& e) {
        report(std::string("ami event handler failed: ") + e.what());
      }
    }
  }

  asio::any_io_executor executor_;
  ClientOptions options_;
  std::vector<ConnectHook> connectHooks_;
  std::vector<ErrorHook> errorHooks_;
  std::map<std::string, EventHandler, CaseInsensitiveLess> handlers_;
  asio::experimental::channel<void(asio::error_code, Message)> queue_;
  // Holds one item while an action is under way: the capacity-1 channel is the action lock.
  asio::experimental::channel<void(asio::error_code, bool)> actionLock_;
  asio::steady_timer pause_;
  tcp::resolver resolver_;
  std::shared_ptr<Session> attempt_;  // the connection being opened or up
  std::shared_ptr<Session> session_;  // the logged-in session, while it is up
  Pending* pending_ = nullptr;
  bool started_ = false;
  bool stopped_ = false;
};

std::shared_ptr<Client> Client::Create(asio::any_io_executor executor, ClientOptions options) {
  return std::shared_ptr<Client>(
      new Client(std::make_shared<Impl>(std::move(executor), std::move(options))));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

void Client::AddConnectHook(ConnectHook hook) {
  impl_->AddConnectHook(std::move(hook));
}
void Client::AddErrorHook(ErrorHook hook) {
  impl_->AddErrorHook(std::move(hook));
}
std::optional<Error> Client::AddEventHandler(std::string_view eventName, EventHandler handler) {
  return impl_->AddEventHandler(eventName, std::move(handler));
}
std::optional<Error> Client::RemoveEventHandler(std::string_view eventName) {
  return impl_->RemoveEventHandler(eventName);
}
void Client::Connect() {
  impl_->Connect();
}
void Client::Stop() {
  impl_->Stop();
}
bool Client::Connected() const noexcept {
  return impl_->Connected();
}
asio::awaitable<std::expected<Message, Error>> Client::Action(Message action) {
  return impl_->Action(impl_, std::move(action));
}

}  // namespace telquist::ami
