/*
 * Passes Server-Sent Events from their sender to one writer through a single bounded string. Send
 * and Comment frame the text, queue appends it and cancels the timer to wake Take, and Take hands
 * over all the waiting bytes at once.
 */
#include "http/event_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace telquist::http {

EventStream::EventStream(const asio::any_io_executor& executor, std::size_t maxPending)
    : wake_(executor, asio::steady_timer::time_point::max()), maxPending_(maxPending) {}

bool EventStream::Send(std::string_view name, std::string_view data) {
  std::string event;
  if (!name.empty()) {
    event.append("event: ").append(name).append("\n");
  }
  // A line end inside the data would end the field early: each line is a data field of its own,
  // which the client joins again with line ends.
  for (;;) {
    // Empty data still gives one empty data field, since the end is tested after the append.
    const auto end = data.find('\n');
    event.append("data: ").append(data.substr(0, end)).append("\n");
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  event.append("\n");
  return queue(event);
}

bool EventStream::Comment(std::string_view text) {
  std::string line = ": ";
  line.append(text.substr(0, text.find('\n'))).append("\n\n");
  return queue(line);
}

bool EventStream::queue(std::string_view bytes) {
  if (closed_) return false;
  // With a bound of 100 and 90 bytes waiting, 10 more fit; 11 close the stream and drop the 90
  // too.
  if (pending_.size() + bytes.size() > maxPending_) {
    Close();
    return false;
  }
  pending_.append(bytes);
  wake_.cancel();
  return true;
}

void EventStream::Close() {
  closed_ = true;
  pending_.clear();
  wake_.cancel();
}

asio::awaitable<std::string> EventStream::Take() {
  // The timer serves only as a wake-up, so its result is ignored and the state is tested again.
  // Bytes queued before the call are returned without a wait.
  while (!closed_ && pending_.empty()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return std::exchange(pending_, std::string());
}

}  // namespace telquist::http
