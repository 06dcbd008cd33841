#include "ami/client.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "ami/action_id.hpp"
#include "ami/action_writer.hpp"
#include "ami/session.hpp"
#include "task/spawn.hpp"

namespace telquist::ami {

namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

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

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, ClientOptions options)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        queue_(executor_, options_.queueCapacity),
        actionLock_(executor_, 1),
        pause_(executor_) {}

  void AddConnectHook(ConnectHook hook) { connectHooks_.push_back(std::move(hook)); }
  void AddErrorHook(ErrorHook hook) { errorHooks_.push_back(std::move(hook)); }
  void AddSessionHook(SessionHook hook) { sessionHooks_.push_back(std::move(hook)); }
  const std::string& FailureDetail() const noexcept { return detail_; }

  std::optional<Error> AddEventHandler(std::string_view name, EventHandler handler,
                                       EventFilter filter) {
    auto it = handlers_.lower_bound(name);
    if (it != handlers_.end() && !CaseInsensitiveLess{}(name, it->first)) {
      return Error("event handler already registered: " + std::string(name));
    }
    std::ranges::sort(filter.keys);
    handlers_.emplace_hint(it, std::string(name), Handler{std::move(handler), std::move(filter)});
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
    if (attempt_) attempt_->Fail("client stopped");
    session_.reset();
    sessionNumber_ = 0;
    queue_.close();
    actionLock_.close();
    if (acting_) acting_->CancelPending();
    connectHooks_.clear();
    errorHooks_.clear();
    sessionHooks_.clear();
    handlers_.clear();
  }

  bool Connected() const noexcept { return session_ != nullptr; }
  std::uint64_t SessionNumber() const noexcept { return sessionNumber_; }
  const ClientStats& Stats() const noexcept { return stats_; }

  // `pinned` not 0: only on the session of that number.
  asio::awaitable<std::expected<std::vector<Message>, Error>> Action(
      std::shared_ptr<Impl> keepAlive, Message action, bool list, std::uint64_t pinned) {
    (void)keepAlive;
    if (!session_) co_return std::unexpected(Error(std::string(kNotConnected)));
    auto [lockError] = co_await actionLock_.async_send(asio::error_code{}, true, kUse);
    if (lockError) co_return std::unexpected(Error(std::string(kNotConnected)));
    ScopeExit unlock([this] { actionLock_.try_receive([](asio::error_code, bool) {}); });

    // The session may have ended while an earlier action held the lock.
    const auto session = session_;
    if (!session || (pinned != 0 && sessionNumber_ != pinned)) {
      co_return std::unexpected(Error(std::string(kNotConnected)));
    }
    auto id = action.find("ActionID");
    if (id == action.end()) {
      auto fresh = NewActionID();
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      id = action.emplace("ActionID", std::move(*fresh)).first;
    }
    auto bytes = WriteAction(action);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));

    acting_ = session;
    ScopeExit unpend([this] { acting_.reset(); });
    auto answer =
        co_await session->Perform(std::move(*bytes), id->second, options_.actionTimeout, list);
    if (answer) co_return std::move(*answer);
    std::vector<Message> timeout;
    timeout.push_back(Message{{"Error", "Timeout"}});
    co_return timeout;
  }

 private:
  void spawn(asio::awaitable<void> task) {
    task::Spawn(executor_, std::move(task), [weak = weak_from_this()](const std::string& what) {
      if (const auto self = weak.lock()) self->report("ami task failed: " + what);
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
      if (!co_await session->Open(options_.host, options_.port, options_.connectTimeout)) {
        ++stats_.loginsFailed;
        session->Fail("connect failed");
        detail_ = session->Failure();
        report(std::string(kReconnectFailed));
        detail_.clear();
        co_await pause();
        continue;
      }
      auto greeting = co_await session->ReadGreeting(options_.connectTimeout);
      if (!greeting) {
        ++stats_.loginsFailed;
        session->Fail(greeting.error());
        report("Asterisk connection error: " + greeting.error());
        co_await pause();
        continue;
      }
      if (auto refusal = co_await session->LogIn(options_.username, options_.password,
                                                 options_.connectTimeout)) {
        ++stats_.loginsRefused;
        session->Fail(*refusal);
        report("Asterisk login error: " + *refusal);
        co_await pause();
        continue;
      }
      if (stopped_) break;
      ++stats_.logins;
      session_ = session;
      const std::uint64_t number = ++logins_;
      sessionNumber_ = number;
      spawn(runConnectHooks(keepAlive, *greeting));
      spawn(write(keepAlive, session));
      co_await session->Read(
          number, queue_, [this] { report(std::string(kQueueFull)); },
          [this](std::string_view name, RawMessage& raw) { return wanted(name, raw); }, stats_);
      if (session_ == session) {
        session_.reset();
        sessionNumber_ = 0;
      }
      session->Fail("session ended");
      report("AMI TCP ERROR: " + session->Failure());
      co_await pause();
    }
    attempt_.reset();
  }

  // Whether an event read now goes to a handler, and with which of its keys.
  bool wanted(std::string_view name, RawMessage& raw) const {
    const auto entry = handlers_.find(name);
    if (entry == handlers_.end()) return false;
    const EventFilter& filter = entry->second.filter;
    if (filter.wanted && !filter.wanted(raw)) return false;
    if (!filter.keys.empty()) raw.KeepOnly(filter.keys);
    return true;
  }

  asio::awaitable<void> runConnectHooks(std::shared_ptr<Impl> keepAlive, std::string greeting) {
    (void)keepAlive;
    // By index: a hook may add hooks while an earlier one waits.
    for (std::size_t i = 0; i < connectHooks_.size() && !stopped_; ++i) {
      const auto hook = connectHooks_[i];
      co_await hook(greeting);
    }
  }

  // Hands `message` to the handler of its "Event", if any, which may take it.
  asio::awaitable<void> handle(Message& message) {
    const auto event = message.find("Event");
    if (event == message.end()) co_return;
    const auto entry = handlers_.find(event->second);
    if (entry == handlers_.end()) {
      ++stats_.messagesIgnored;  // its handler went while it waited in the queue
      co_return;
    }
    const auto handler = entry->second.handle;  // a copy: the handler may remove itself
    try {
      co_await handler(message);
    } catch (const std::exception& e) {
      report(std::string("ami event handler failed: ") + e.what());
    }
  }

  asio::awaitable<void> runSessionHooks(std::uint64_t session) {
    // By index and by copy, as the connect hooks: a hook may add hooks while it waits.
    for (std::size_t i = 0; i < sessionHooks_.size() && !stopped_; ++i) {
      const auto hook = sessionHooks_[i];
      try {
        co_await hook(session);
      } catch (const std::exception& e) {
        report(std::string("ami session hook failed: ") + e.what());
      }
    }
  }

  asio::awaitable<void> write(std::shared_ptr<Impl> keepAlive, std::shared_ptr<Session> session) {
    (void)keepAlive;
    co_await session->Write();
  }

  // The one dispatcher: messages in arrival order, each to the handler of its "Event", if any,
  // and the session hooks where a session's messages begin.
  asio::awaitable<void> dispatch(std::shared_ptr<Impl> keepAlive) {
    (void)keepAlive;
    for (;;) {
      // A named tuple, not structured bindings, and no `continue` past a co_await: g++ 12
      // destroyed the item twice otherwise (g++ 12 temporaries: see CONTRIBUTING.md).
      auto received = co_await queue_.async_receive(kUse);
      if (std::get<0>(received)) co_return;
      Inbound& inbound = std::get<1>(received);
      if (inbound.sessionStart != 0) {
        co_await runSessionHooks(inbound.sessionStart);
      } else {
        // Messages only, as the reader counts them queued: a session's start is no message.
        ++stats_.dispatched;
        co_await handle(inbound.message);
      }
    }
  }

  asio::any_io_executor executor_;
  ClientOptions options_;
  std::vector<ConnectHook> connectHooks_;
  std::vector<ErrorHook> errorHooks_;
  std::vector<SessionHook> sessionHooks_;
  // The system's description of the failure being reported; empty outside a report.
  std::string detail_;
  struct Handler {
    EventHandler handle;
    EventFilter filter;
  };
  std::map<std::string, Handler, CaseInsensitiveLess> handlers_;
  MessageQueue queue_;
  // Holds one item while an action is under way: the capacity-1 channel is the action lock.
  asio::experimental::channel<void(asio::error_code, bool)> actionLock_;
  asio::steady_timer pause_;
  std::shared_ptr<Session> attempt_;  // the connection being opened or up
  std::shared_ptr<Session> session_;  // the logged-in session, while it is up
  std::shared_ptr<Session> acting_;   // the session of the action under way
  std::uint64_t logins_ = 0;          // sessions logged in so far
  std::uint64_t sessionNumber_ = 0;   // that of session_, 0 without one
  bool started_ = false;
  bool stopped_ = false;
  ClientStats stats_;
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
void Client::AddSessionHook(SessionHook hook) {
  impl_->AddSessionHook(std::move(hook));
}
const std::string& Client::FailureDetail() const {
  return impl_->FailureDetail();
}
std::optional<Error> Client::AddEventHandler(std::string_view eventName, EventHandler handler,
                                             EventFilter filter) {
  return impl_->AddEventHandler(eventName, std::move(handler), std::move(filter));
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
std::uint64_t Client::SessionNumber() const noexcept {
  return impl_->SessionNumber();
}
const ClientStats& Client::Stats() const noexcept {
  return impl_->Stats();
}
asio::awaitable<std::expected<Message, Error>> Client::Action(Message action) {
  auto answer = co_await impl_->Action(impl_, std::move(action), false, 0);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->front());
}
asio::awaitable<std::expected<std::vector<Message>, Error>> Client::ActionList(Message action) {
  return impl_->Action(impl_, std::move(action), true, 0);
}
asio::awaitable<std::expected<std::vector<Message>, Error>> Client::ActionList(
    Message action, std::uint64_t session) {
  return impl_->Action(impl_, std::move(action), true, session);
}

}  // namespace telquist::ami
