#pragma once
// One TCP connection with the PBX, the client's own: connect, greeting, login, then a reader and
// a writer, and the action waiting for its answer on this connection.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ami/challenge.hpp"
#include "ami/message.hpp"
#include "ami/parser.hpp"
#include "ami/stats.hpp"
#include "ami/stream.hpp"
#include "deadline/watchdog.hpp"
#include "tls/client.hpp"

namespace telquist::ami {

// What the reader hands the dispatcher: a message, or (message empty) the start of the logged-in
// session numbered `sessionStart`, ahead of its first message.
struct Inbound {
  Message message;
  std::uint64_t sessionStart = 0;
};

// The reader's way to the dispatcher; bounded, so a slow dispatcher stalls the reader.
using MessageQueue = asio::experimental::channel<void(asio::error_code, Inbound)>;
using Duration = std::chrono::steady_clock::duration;

class Session {
 public:
  explicit Session(const asio::any_io_executor& executor);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Resolves, connects and with `tls` makes the TLS handshake within `limit`; false on any
  // failure, and once Fail was called. The failure is the system's description of it, or the
  // handshake's (see Failure and Stream::Open).
  asio::awaitable<bool> Open(const std::string& host, const std::string& port,
                             const std::optional<tls::ClientOptions>& tls, Duration limit);
  // The greeting line, without its line end, or why it did not come within `limit`. Whatever
  // follows it in the same read is the start of the first message.
  asio::awaitable<std::expected<std::string, std::string>> ReadGreeting(Duration limit);
  // Logs in within `limit` (login.cpp): Login with the secret, or with `Auth::kMd5` a Challenge
  // first and Login with its key. Returns why the login failed, or nothing.
  asio::awaitable<std::optional<std::string>> LogIn(const std::string& username,
                                                    const std::string& password, Auth auth,
                                                    Duration limit);

  // Whether the dispatcher would hand an event of this name to a handler; it may narrow the keys
  // the event is built with to those the handler reads.
  using EventWanted = std::function<bool(std::string_view eventName, RawMessage& raw)>;

  // The reader: first queues the start of the session numbered `number`, then stamps every
  // message, answers the pending action with it, and queues it for the dispatcher, stalling while
  // the queue is full (`onFull` is told each time it finds it so).
  // A message the dispatcher would drop (no "Event", or one nobody wants) and that does not
  // answer the pending action only takes its "#": it is never made into a Message. Returns when
  // the connection has failed or the queue has closed. Every message read counts in `stats`.
  asio::awaitable<void> Read(std::uint64_t number, MessageQueue& queue,
                             const std::function<void()>& onFull, const EventWanted& wanted,
                             ClientStats& stats);
  // The writer; what is queued for it after the session ended is never sent.
  asio::awaitable<void> Write();

  // One action to perform: its bytes and "ActionID", how long its answer may take, whether it
  // is a list, the keys its messages are built with (sorted, with "ActionID" and "EventList";
  // empty: every key) and the most messages a list answer may hold.
  struct Ask {
    std::string bytes;
    std::string actionId;
    Duration limit;
    bool list = false;
    std::vector<std::string> keys;
    std::size_t maxMessages = 0;
  };
  enum class Outcome { kAnswered, kTimedOut, kTooLong };
  struct Answer {
    Outcome outcome = Outcome::kTimedOut;
    std::vector<Message> messages;
  };
  // Sends the action and waits up to its limit for the answer: the first message with its
  // "ActionID", and for a list every later one up to and including the one whose "EventList" is
  // "Complete" (or a first one that starts no list). kTimedOut when the time ran out or
  // CancelPending was called; kTooLong as soon as a list passes its bound (its messages dropped).
  asio::awaitable<Answer> Perform(Ask ask);
  // Ends the wait of the action under way, if any, without an answer.
  void CancelPending();

  // When bytes last came from the PBX.
  std::chrono::steady_clock::time_point LastRead() const noexcept { return lastRead_; }
  // Waits `duration`; false when the session failed first (Fail ends the wait).
  asio::awaitable<bool> Idle(Duration duration);

  // Records the first failure and ends the connection; its reader and writer then stop.
  void Fail(std::string reason);
  bool Failed() const noexcept { return !failure_.empty(); }
  const std::string& Failure() const noexcept { return failure_; }

 private:
  // The action waiting for its answer; lives in the frame of Perform.
  struct Pending {
    Pending(const asio::any_io_executor& executor, Ask& ask)
        : id(std::move(ask.actionId)),
          timer(executor, ask.limit),
          list(ask.list),
          keys(std::move(ask.keys)),
          maxMessages(ask.maxMessages) {}

    std::string id;
    asio::steady_timer timer;  // cancelled early when the answer is complete
    bool list;
    std::vector<std::string> keys;
    std::size_t maxMessages;
    bool complete = false;
    bool tooLong = false;
    std::vector<Message> answer;
  };

  // Writes `action` and reads the one message that answers it, within the watchdog's limit.
  asio::awaitable<std::expected<Message, std::string>> exchange(const Message& action,
                                                                const deadline::Watchdog& watchdog);
  void answerPending(const Message& message);
  // Queues `inbound` once the full queue has room, telling `onFull` first; false once the queue
  // has closed.
  static asio::awaitable<bool> waitToQueue(MessageQueue& queue, Inbound inbound,
                                           const std::function<void()>& onFull);
  bool keep(RawMessage& raw, const EventWanted& wanted) const;

  asio::any_io_executor executor_;
  Stream stream_;
  asio::experimental::channel<void(asio::error_code, std::string)> writes_;
  Parser parser_;
  std::uint64_t sequence_ = 0;
  std::string received_;  // TimeReceived of the bytes of the latest read
  std::chrono::steady_clock::time_point lastRead_{};
  asio::steady_timer idle_;
  std::string failure_;
  Pending* pending_ = nullptr;
};

}  // namespace telquist::ami
