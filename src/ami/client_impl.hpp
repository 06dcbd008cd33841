#pragma once
// The client behind its interface, one part per file: its life and hooks (client.cpp), the
// session order (session_loop.cpp), the watch on a logged-in session (watch.cpp), the queue and
// its dispatcher (dispatch.cpp) and the actions and their answers (action.cpp).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ami/client.hpp"
#include "ami/event_handlers.hpp"
#include "ami/session.hpp"

namespace telquist::ami {

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, ClientOptions options);

  void AddConnectHook(ConnectHook hook) { connectHooks_.push_back(std::move(hook)); }
  void AddErrorHook(ErrorHook hook) { errorHooks_.push_back(std::move(hook)); }
  void AddSessionHook(SessionHook hook) { sessionHooks_.push_back(std::move(hook)); }
  const std::string& FailureDetail() const noexcept { return detail_; }
  std::optional<Error> AddEventHandler(std::string_view name, EventHandler handler,
                                       EventFilter filter) {
    return handlers_.Add(name, std::move(handler), std::move(filter));
  }
  std::optional<Error> RemoveEventHandler(std::string_view name) { return handlers_.Remove(name); }

  void Connect();
  void Stop();
  bool Connected() const noexcept { return session_ != nullptr; }
  std::uint64_t SessionNumber() const noexcept { return sessionNumber_; }
  const ClientStats& Stats() const noexcept { return stats_; }

  // `pinned` not 0: only on the session of that number.
  asio::awaitable<std::expected<std::vector<Message>, Error>> Action(
      std::shared_ptr<Impl> keepAlive, Message action, bool list, std::uint64_t pinned,
      AnswerKeys keys = {});

 private:
  void spawn(asio::awaitable<void> task);
  void report(const std::string& reason) const;

  // The session order (session_loop.cpp).
  asio::awaitable<void> pause();
  asio::awaitable<void> run(std::shared_ptr<Impl> keepAlive);
  asio::awaitable<void> runConnectHooks(std::shared_ptr<Impl> keepAlive, std::string greeting);
  asio::awaitable<void> write(std::shared_ptr<Impl> keepAlive, std::shared_ptr<Session> session);

  // Pings the session numbered `number` while it is up and fails it when the PBX falls silent
  // (watch.cpp).
  asio::awaitable<void> watch(std::shared_ptr<Impl> keepAlive, std::shared_ptr<Session> session,
                              std::uint64_t number);

  // The dispatcher (dispatch.cpp).
  asio::awaitable<void> dispatch(std::shared_ptr<Impl> keepAlive);
  asio::awaitable<void> handle(Message& message);
  asio::awaitable<void> runSessionHooks(std::uint64_t session);

  asio::any_io_executor executor_;
  ClientOptions options_;
  std::vector<ConnectHook> connectHooks_;
  std::vector<ErrorHook> errorHooks_;
  std::vector<SessionHook> sessionHooks_;
  // The system's description of the failure being reported; empty outside a report.
  std::string detail_;
  EventHandlers handlers_;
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

}  // namespace telquist::ami
