/*
 * Performs one AMI action, from waiting for its turn to handing back the answer. Impl::Action
 * takes the one-item channel actionLock_, looks at the session again, adds an ActionID if there is
 * none, turns the message into bytes and lets Session::Perform carry out the exchange. Two
 * ScopeExit guards undo the shared state, acting_ and the lock, on every way out.
 */
#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "ami/action_id.hpp"
#include "ami/action_writer.hpp"
#include "ami/client_impl.hpp"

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

// The keys the reader needs beside the caller's, sorted as RawMessage::KeepOnly takes them.
std::vector<std::string> AnswerKeysOf(AnswerKeys keys) {
  // Empty means every key, so it has to stay empty: adding the two here would narrow the answer to
  // them. {"Status"} becomes {"ActionID", "EventList", "Status"}.
  if (keys.empty()) return keys;
  keys.emplace_back("ActionID");
  keys.emplace_back("EventList");
  std::ranges::sort(keys);
  const auto [end, last] = std::ranges::unique(keys);
  keys.erase(end, last);
  return keys;
}

}  // namespace

asio::awaitable<std::expected<std::vector<Message>, Error>> Client::Impl::Action(
    std::shared_ptr<Impl> keepAlive, Message action, bool list, std::uint64_t pinned,
    AnswerKeys keys) {
  (void)keepAlive;
  if (!session_) co_return std::unexpected(Error(std::string(kNotConnected)));
  auto [lockError] = co_await actionLock_.async_send(asio::error_code{}, true, kUse);
  // No item was sent, so this must return before the guard exists: its receive would take out
  // another action's item.
  if (lockError) co_return std::unexpected(Error(std::string(kNotConnected)));
  ScopeExit unlock([this] { actionLock_.try_receive([](asio::error_code, bool) {}); });

  // The session may have ended while an earlier action held the lock.
  const auto session = session_;
  // With session 3 pinned, an action whose turn comes once session 4 is up ends here unsent.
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
  // Runs before unlock, as guards are destroyed in reverse order, so the next action cannot have
  // its own acting_ cleared.
  ScopeExit unpend([this] { acting_.reset(); });
  Session::Ask ask{.bytes = std::move(*bytes),
                   .actionId = id->second,
                   .limit = options_.actionTimeout,
                   .list = list,
                   .keys = AnswerKeysOf(std::move(keys)),
                   .maxMessages = options_.maxListAnswer};
  auto answer = co_await session->Perform(std::move(ask));
  if (answer.outcome == Session::Outcome::kAnswered) co_return std::move(answer.messages);
  if (answer.outcome == Session::Outcome::kTooLong) {
    co_return std::unexpected(Error(std::string(kAnswerTooLong) + ": more than " +
                                    std::to_string(options_.maxListAnswer) + " messages"));
  }
  // Any other outcome is given as a value, not an error, so callers must look for the "Error" key.
  std::vector<Message> timeout;
  timeout.push_back(Message{{"Error", "Timeout"}});
  co_return timeout;
}

}  // namespace telquist::ami
