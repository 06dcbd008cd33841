#include "ami/session.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string_view>
#include <utility>

#include "ami/action_writer.hpp"
#include "ami/time_text.hpp"
#include "deadline/watchdog.hpp"

namespace telquist::ami {

namespace {

using deadline::Watchdog;

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
// The greeting is one short line, taken with one read of at most this many bytes.
constexpr std::size_t kGreetingRead = 100;
constexpr std::size_t kReadChunk = 64 * 1024;
// Actions are written one at a time; the slack only holds actions whose session ended.
constexpr std::size_t kWriteSlots = 8;

std::string Now() {
  return Rfc3339Nano(std::chrono::system_clock::now());
}

std::string_view ValueOf(const Message& message, std::string_view key) {
  const auto it = message.find(key);
  return it == message.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

Session::Session(const asio::any_io_executor& executor)
    : executor_(executor), stream_(executor), writes_(executor, kWriteSlots), idle_(executor) {}

void Session::Fail(std::string reason) {
  if (failure_.empty()) failure_ = std::move(reason);
  stream_.Close();
  writes_.close();
  idle_.cancel();
}

void Session::CancelPending() {
  if (pending_ != nullptr) pending_->timer.cancel();
}

asio::awaitable<bool> Session::Open(const std::string& host, const std::string& port,
                                    const std::optional<tls::ClientOptions>& tls, Duration limit) {
  auto failure = co_await stream_.Open(host, port, tls, limit);
  if (failure || Failed()) {
    Fail(failure.value_or(std::string()));
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::expected<std::string, std::string>> Session::ReadGreeting(Duration limit) {
  Watchdog watchdog(executor_, limit, [this] { stream_.Close(); });
  std::array<char, kGreetingRead> buffer{};
  auto [ec, n] = co_await stream_.ReadSome(asio::buffer(buffer));
  if (ec) co_return std::unexpected(watchdog.Reason(ec));
  received_ = Now();
  const std::string_view text(buffer.data(), n);
  const std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (lf != std::string_view::npos) parser_.Feed(text.substr(lf + 1));
  co_return std::string(line);
}

asio::awaitable<bool> Session::waitToQueue(MessageQueue& queue, Inbound inbound,
                                           const std::function<void()>& onFull) {
  if (!queue.is_open()) co_return false;
  onFull();
  auto [ec] = co_await queue.async_send(asio::error_code{}, std::move(inbound), kUse);
  co_return !ec;
}

asio::awaitable<void> Session::Read(std::uint64_t number, MessageQueue& queue,
                                    const std::function<void()>& onFull, const EventWanted& wanted,
                                    ClientStats& stats) {
  // The start goes the way of the messages, so the dispatcher meets it after every message of
  // the sessions before and ahead of this one's.
  // Named, not a temporary of the awaited call (g++ 12 temporaries: see CONTRIBUTING.md).
  Inbound start{.message = {}, .sessionStart = number};
  if (!queue.try_send(asio::error_code{}, std::move(start))) {
    // A refused try_send leaves the item where it was.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    if (!co_await waitToQueue(queue, std::move(start), onFull)) co_return;
  }
  lastRead_ = std::chrono::steady_clock::now();
  // Not zeroed: a quiet PBX leaves most of it untouched, and unwritten pages take no memory.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  const Parser::Filter filter = [this, &wanted](RawMessage& raw) { return keep(raw, wanted); };
  Message message;
  for (;;) {
    for (;;) {
      const auto result = parser_.Next(message, filter);
      if (result == Parser::Result::kNeedMore) break;
      if (result == Parser::Result::kError) {
        Fail(parser_.ErrorText());
        co_return;
      }
      ++stats.messagesRead;
      if (result == Parser::Result::kSkipped) {
        ++stats.messagesIgnored;
        ++sequence_;
        continue;
      }
      message.insert_or_assign("#", std::to_string(sequence_++));
      message.insert_or_assign("TimeReceived", received_);
      answerPending(message);
      Inbound inbound{.message = std::move(message), .sessionStart = 0};
      if (!queue.try_send(asio::error_code{}, std::move(inbound))) {
        // NOLINTNEXTLINE(bugprone-use-after-move)
        if (!co_await waitToQueue(queue, std::move(inbound), onFull)) co_return;
      }
      ++stats.queued;
      message = Message();
    }
    auto [ec, n] = co_await stream_.ReadSome(asio::buffer(buffer.get(), kReadChunk));
    if (ec) {
      Fail(ec.message());
      co_return;
    }
    received_ = Now();
    lastRead_ = std::chrono::steady_clock::now();
    parser_.Feed(std::string_view(buffer.get(), n));
  }
}

asio::awaitable<bool> Session::Idle(Duration duration) {
  if (Failed()) co_return false;
  idle_.expires_after(duration);
  co_await idle_.async_wait(kUse);
  co_return !Failed();
}

asio::awaitable<void> Session::Write() {
  for (;;) {
    auto [ec, bytes] = co_await writes_.async_receive(kUse);
    if (ec) co_return;
    if (const auto writeError = co_await stream_.Write(asio::buffer(bytes))) {
      Fail(writeError.message());
      co_return;
    }
  }
}

asio::awaitable<Session::Answer> Session::Perform(Ask ask) {
  Pending pending(executor_, ask);
  pending_ = &pending;
  // Fails only when the writer is gone: the time-out then answers.
  (void)writes_.try_send(asio::error_code{}, std::move(ask.bytes));
  co_await pending.timer.async_wait(kUse);
  pending_ = nullptr;
  Answer answer;
  if (pending.tooLong) {
    answer.outcome = Outcome::kTooLong;
  } else if (pending.complete) {
    answer.outcome = Outcome::kAnswered;
    answer.messages = std::move(pending.answer);
  }
  co_return answer;
}

bool Session::keep(RawMessage& raw, const EventWanted& wanted) const {
  const auto event = raw.Value("Event");
  const bool handled = event && wanted(*event, raw);
  if (pending_ != nullptr && !pending_->complete &&
      raw.Value("ActionID").value_or(std::string_view()) == pending_->id) {
    // An event a handler reads too is built as its handler's filter says.
    if (!handled && !pending_->keys.empty()) raw.KeepOnly(pending_->keys);
    return true;
  }
  return handled;
}

void Session::answerPending(const Message& message) {
  if (pending_ == nullptr || pending_->complete) return;
  if (ValueOf(message, "ActionID") != pending_->id) return;
  const bool first = pending_->answer.empty();
  if (pending_->list && pending_->maxMessages != 0 &&
      pending_->answer.size() == pending_->maxMessages) {
    // Bounded by the client, not by the PBX's good will: the answer so far goes at once.
    pending_->tooLong = true;
    pending_->complete = true;
    pending_->answer = {};
    pending_->timer.cancel();
    return;
  }
  pending_->answer.push_back(message);
  // A list answer opens with "EventList: start" and closes with "EventList: Complete"; a first
  // message that opens no list (an error) is the whole answer.
  const std::string_view eventList = ValueOf(message, "EventList");
  const bool more = pending_->list && (first ? eventList == "start" : eventList != "Complete");
  if (more) return;
  pending_->complete = true;
  pending_->timer.cancel();
}

}  // namespace telquist::ami
