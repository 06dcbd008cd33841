#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ami/challenge.hpp"
#include "ami/error.hpp"
#include "ami/message.hpp"
#include "ami/parser.hpp"
#include "ami/stats.hpp"
#include "tls/client.hpp"

namespace telquist::ami {

// The most messages a list answer is taken with: a CoreShowChannels answer is one message a
// channel, and 10,000 phones in calls, each with a channel or two, a transfer's Local pair or a
// queue's legs on top, stay well within it.
inline constexpr std::size_t kMaxListAnswer = 50'000;

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::string port = "5038";
  std::string username{};
  std::string password{};
  // How the login proves the password: in clear, or by challenge (Auth::kMd5).
  Auth auth = Auth::kPlain;
  // TLS to the PBX, verified against these; plain TCP when absent.
  std::optional<tls::ClientOptions> tls{};
  // Each attempt to open the TCP connection; also bounds the greeting and the login reply.
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration actionTimeout = std::chrono::seconds(3);
  std::chrono::steady_clock::duration reconnectInterval = std::chrono::seconds(1);
  // While logged in, a Ping this often; zero: none. A session whose ping goes unanswered for
  // the action timeout, with nothing else read meanwhile, is taken as lost (see Client).
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(0);
  std::size_t queueCapacity = 4096;
  // The most messages of a list answer, at least 1: past it the action fails with
  // kAnswerTooLong.
  std::size_t maxListAnswer = kMaxListAnswer;
};

// The keys of its answer that an action's caller reads; empty: every key. The answer's messages
// are built with these (and "ActionID", "EventList", "#" and "TimeReceived") only, unless one is
// also an event that a handler takes: that handler's filter says.
using AnswerKeys = std::vector<std::string>;

// Failure texts of the client, exact.
inline constexpr std::string_view kNotConnected = "Not connected to Asterisk";
inline constexpr std::string_view kReconnectFailed = "AMI Reconnect failed";
inline constexpr std::string_view kQueueFull = "events chan is full";
// The start of the failure of a list action whose answer passed ClientOptions::maxListAnswer.
inline constexpr std::string_view kAnswerTooLong = "answer too long";

// An AMI client on coroutines: keeps one session with the PBX up (connect, greeting, Login,
// reconnect after a pause on any failure), reads its messages, hands each to the one dispatcher
// task through a bounded queue, and performs actions one at a time.
//
// Every message received is stamped with "#" (its decimal sequence number within the session,
// from 0) and "TimeReceived" (RFC 3339, up to nine fractional digits).
//
// All of it runs on the executor given to Create, which must be a single thread; the operations
// below must be called from it too.
class Client {
 public:
  // Runs after each successful login, on a task of its own, with the greeting line (no line end).
  using ConnectHook = std::function<asio::awaitable<void>(std::string greeting)>;
  // Runs on the dispatcher task at the start of each logged-in session's messages: after every
  // message of the sessions before it has been handed to its handler, and before any message of
  // this one. `session` numbers the logins of this client from 1.
  using SessionHook = std::function<asio::awaitable<void>(std::uint64_t session)>;
  // Runs with the reason of every failure the client meets.
  using ErrorHook = std::function<void(const std::string& reason)>;
  // Runs on the dispatcher task for each message whose "Event" it was registered for; the
  // dispatcher takes the next message only once it returns. The message is the handler's to
  // keep (move from): the dispatcher drops it afterwards, so a handler that passes it on need not
  // copy it.
  using EventHandler = std::function<asio::awaitable<void>(Message& event)>;
  // What of its events a handler reads: an event `wanted` refuses is dropped as it is read,
  // before its key map is built, and one it takes keeps only `keys` (every key when empty).
  struct EventFilter {
    std::function<bool(const RawMessage&)> wanted;
    std::vector<std::string> keys;
  };

  static std::shared_ptr<Client> Create(asio::any_io_executor executor, ClientOptions options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Hooks run in the order they were added.
  void AddConnectHook(ConnectHook hook);
  void AddErrorHook(ErrorHook hook);
  void AddSessionHook(SessionHook hook);
  // While an error hook runs: the system's description of the failure it reports, where there
  // is one ("Connection refused" beside kReconnectFailed); empty otherwise.
  const std::string& FailureDetail() const;
  // One handler per event name, names compared without regard to case. A handler gets the
  // messages read after it was added: a message whose event has no handler when it arrives is
  // dropped there and then (only its "#" is taken), so the many events nobody reads cost little.
  // A handler removed gets nothing more, not even what was read before. `filter` narrows further
  // what it is given.
  std::optional<Error> AddEventHandler(std::string_view eventName, EventHandler handler,
                                       EventFilter filter = {});
  std::optional<Error> RemoveEventHandler(std::string_view eventName);

  // Starts the session task and the dispatcher; returns at once. Attempts go on until Stop.
  void Connect();
  // Ends every task of the client and drops its hooks and handlers (which may hold their owner).
  void Stop();
  // True while a logged-in session is up.
  bool Connected() const noexcept;
  // The number of the logged-in session (see SessionHook), 0 while none is up.
  std::uint64_t SessionNumber() const noexcept;
  // Counts of messages, the dispatcher's queue and login attempts, for monitoring.
  const ClientStats& Stats() const noexcept;

  // Performs one action: sets "ActionID" to a new random identifier when the action has none,
  // sends it and returns the first message that carries that "ActionID". Actions run one at a
  // time; a second caller waits. No session: the error kNotConnected, nothing sent. No response
  // within the action timeout: {"Error": "Timeout"} and no error.
  asio::awaitable<std::expected<Message, Error>> Action(Message action, AnswerKeys keys = {});
  // The same for an action answered with a list: the response, then every message with the same
  // "ActionID" up to the one whose "EventList" is "Complete". A response that opens no list (an
  // error) is the whole answer. The action timeout bounds the whole list; when it runs out the
  // answer is {"Error": "Timeout"} alone. A list longer than maxListAnswer fails with
  // "answer too long: more than N messages".
  asio::awaitable<std::expected<std::vector<Message>, Error>> ActionList(Message action,
                                                                         AnswerKeys keys = {});
  // The same on the session numbered `session` only: kNotConnected, nothing sent, when another
  // one (or none) is up by the time the action's turn comes. So the answer is that session's,
  // and its "#" numbers compare with the numbers of that session's messages.
  asio::awaitable<std::expected<std::vector<Message>, Error>> ActionList(Message action,
                                                                         std::uint64_t session,
                                                                         AnswerKeys keys = {});

 private:
  class Impl;
  explicit Client(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace telquist::ami
