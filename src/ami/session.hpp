#pragma once
// One TCP connection with the PBX, the client's own: connect, greeting, login, then a reader and
// a writer, and the action waiting for its answer on this connection.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ami/message.hpp"
#include "ami/parser.hpp"
#include "ami/stats.hpp"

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

  // Resolves and connects within `limit`; false on any failure, and once Fail was called. The
  // failure is the system's description of it (see Failure).
  asio::awaitable<bool> Open(const std::string& host, const std::string& port, Duration limit);
  // The greeting line, without its line end, or why it did not come within `limit`. Whatever
  // follows it in the same read is the start of the first message.
  asio::awaitable<std::expected<std::string, std::string>> ReadGreeting(Duration limit);
  // Sends Login and reads one reply within `limit`. Returns why the login failed, or nothing.
  asio::awaitable<std::optional<std::string>> LogIn(const std::string& username,
                                                    const std::string& password, Duration limit);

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

  // Sends one action (its bytes, its "ActionID") and waits up to `limit` for the answer: the
  // first message with that "ActionID", and with `listEnd` set, every later one up to and
  // including the one whose "EventList" is "Complete" (or a first one that starts no list).
  // Nothing when the time ran out or CancelPending was called.
  asio::awaitable<std::optional<std::vector<Message>>> Perform(std::string bytes,
                                                               std::string actionId, Duration limit,
                                                               bool list);
  // Ends the wait of the action under way, if any, without an answer.
  void CancelPending();

  // Records the first failure and ends the connection; its reader and writer then stop.
  void Fail(std::string reason);
  bool Failed() const noexcept { return !failure_.empty(); }
  const std::string& Failure() const noexcept { return failure_; }

 private:
  // The action waiting for its answer; lives in the frame of Perform.
  struct Pending {
    Pending(const asio::any_io_executor& executor, std::string actionId, Duration limit, bool list)
        : id(std::move(actionId)), timer(executor, limit), list(list) {}

    std::string id;
    asio::steady_timer timer;  // cancelled early when the answer is complete
    bool list;
    bool complete = false;
    std::vector<Message> answer;
  };

  void answerPending(const Message& message);
  // Queues `inbound` once the full queue has room, telling `onFull` first; false once the queue
  // has closed.
  static asio::awaitable<bool> waitToQueue(MessageQueue& queue, Inbound inbound,
                                           const std::function<void()>& onFull);
  bool keep(RawMessage& raw, const EventWanted& wanted) const;

  asio::any_io_executor executor_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  asio::experimental::channel<void(asio::error_code, std::string)> writes_;
  Parser parser_;
  std::uint64_t sequence_ = 0;
  std::string received_;  // TimeReceived of the bytes of the latest read
  std::string failure_;
  Pending* pending_ = nullptr;
};

}  // namespace telquist::ami
