#pragma once
// A stream of Server-Sent Events to one client. Its owner sends events as things change; the
// server's task for the connection writes them out. What waits unwritten is bounded: a client that
// takes less than its owner sends is dropped, never buffered for without end.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace telquist::http {

class EventStream {
 public:
  EventStream(const asio::any_io_executor& executor, std::size_t maxPending);

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Queues one event named `name` ("message", the default, when empty); each line of `data` goes
  // out as a data line of its own. Closes the stream instead when the bytes waiting would pass
  // the bound. False once the stream is closed.
  bool Send(std::string_view name, std::string_view data);
  // A comment line, which the client ignores: a quiet stream still writes now and then, and so
  // learns of a client that has gone.
  bool Comment(std::string_view text);
  // Ends the stream, dropping what is still queued; the server then closes the connection.
  void Close();
  bool Closed() const noexcept { return closed_; }

  // The bytes queued since the last call, once there are any; empty once the stream is closed.
  asio::awaitable<std::string> Take();

 private:
  bool queue(std::string_view bytes);

  asio::steady_timer wake_;
  std::string pending_;
  std::size_t maxPending_;
  bool closed_ = false;
};

}  // namespace telquist::http
