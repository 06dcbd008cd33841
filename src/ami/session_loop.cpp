/*
 * Keeps the client logged in: each turn of the loop in run makes a fresh Session, takes it through
 * connecting, greeting and login, then stays in its Read until the session is lost. The writer and
 * the ping watch run beside that read as spawned tasks sharing the Session, and the connect hooks
 * run in a task of their own. A failure on the way is counted, reported and followed by a pause
 * before the next turn.
 */
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "ami/client_impl.hpp"

namespace telquist::ami {

namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> Client::Impl::pause() {
  if (stopped_) co_return;
  pause_.expires_after(options_.reconnectInterval);
  // The wait's error is dropped, so a cancelled timer just ends the pause early and run tests
  // stopped_ again.
  co_await pause_.async_wait(kUse);
}

// The session task: connect, greeting, login, then read until the session is lost; again after
// a pause, for as long as the client runs.
asio::awaitable<void> Client::Impl::run(std::shared_ptr<Impl> keepAlive) {
  while (!stopped_) {
    auto session = std::make_shared<Session>(executor_);
    attempt_ = session;
    if (!co_await session->Open(options_.host, options_.port, options_.tls,
                                options_.connectTimeout)) {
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
    if (auto refusal = co_await session->LogIn(options_.username, options_.password, options_.auth,
                                               options_.connectTimeout)) {
      ++stats_.loginsRefused;
      session->Fail(*refusal);
      report("Asterisk login error: " + *refusal);
      co_await pause();
      continue;
    }
    // The client may have been stopped while the login was awaited; such a session is neither
    // counted nor put into session_.
    if (stopped_) break;
    ++stats_.logins;
    session_ = session;
    const std::uint64_t number = ++logins_;
    sessionNumber_ = number;
    // The greeting is passed by value, as a hook may still be waiting when this turn's greeting is
    // gone.
    spawn(runConnectHooks(keepAlive, *greeting));
    spawn(write(keepAlive, session));
    spawn(watch(keepAlive, session, number));
    co_await session->Read(
        number, queue_, [this] { report(std::string(kQueueFull)); },
        [this](std::string_view name, RawMessage& raw) { return handlers_.Wanted(name, raw); },
        stats_);
    // session_ may have changed during Read, so it is cleared only while it still names this
    // session. With the number reset, a watch still running finds a mismatch and ends.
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

asio::awaitable<void> Client::Impl::runConnectHooks(std::shared_ptr<Impl> keepAlive,
                                                    std::string greeting) {
  (void)keepAlive;
  // By index: a hook may add hooks while an earlier one waits.
  for (std::size_t i = 0; i < connectHooks_.size() && !stopped_; ++i) {
    // A copy, because a hook that adds hooks may move the stored ones while this one is suspended.
    const auto hook = connectHooks_[i];
    co_await hook(greeting);
  }
}

asio::awaitable<void> Client::Impl::write(std::shared_ptr<Impl> keepAlive,
                                          std::shared_ptr<Session> session) {
  (void)keepAlive;
  co_await session->Write();
}

}  // namespace telquist::ami
