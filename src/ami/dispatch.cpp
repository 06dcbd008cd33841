#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <tuple>

#include "ami/client_impl.hpp"

namespace telquist::ami {

namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// The one dispatcher: messages in arrival order, each to the handler of its "Event", if any,
// and the session hooks where a session's messages begin.
asio::awaitable<void> Client::Impl::dispatch(std::shared_ptr<Impl> keepAlive) {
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

// Hands `message` to the handler of its "Event", if any, which may take it.
asio::awaitable<void> Client::Impl::handle(Message& message) {
  const auto event = message.find("Event");
  if (event == message.end()) co_return;
  const EventHandler* const found = handlers_.Find(event->second);
  if (found == nullptr) {
    ++stats_.messagesIgnored;  // its handler went while it waited in the queue
    co_return;
  }
  const auto handler = *found;  // a copy: the handler may remove itself
  try {
    co_await handler(message);
  } catch (const std::exception& e) {
    report(std::string("ami event handler failed: ") + e.what());
  }
}

asio::awaitable<void> Client::Impl::runSessionHooks(std::uint64_t session) {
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

}  // namespace telquist::ami
