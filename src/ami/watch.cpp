// The watch on a logged-in session. A link that went half-open (a firewall or NAT that forgot it,
// a PBX host that lost power) delivers nothing and fails nothing: only a question unanswered
// shows it.
#include <chrono>
#include <string>

#include "ami/client_impl.hpp"

namespace telquist::ami {

namespace {

// Built outside the coroutine (g++ 12 temporaries: see CONTRIBUTING.md).
Message PingAction() {
  return {{"Action", "Ping"}};
}

bool TimedOut(const std::vector<Message>& answer) {
  const auto error = answer.front().find("Error");
  return error != answer.front().end() && error->second == "Timeout";
}

}  // namespace

// A ping waits for the action under way, if any (each ends within the action time-out), then up
// to the action time-out for its answer: a silent link is found within the ping interval and two
// action time-outs. Bytes read while the ping waited (events, a late answer) show the link alive.
asio::awaitable<void> Client::Impl::watch(std::shared_ptr<Impl> keepAlive,
                                          std::shared_ptr<Session> session, std::uint64_t number) {
  if (options_.pingInterval <= Duration::zero()) co_return;
  while (co_await session->Idle(options_.pingInterval)) {
    if (stopped_ || sessionNumber_ != number) co_return;
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = co_await Action(keepAlive, PingAction(), false, number);
    if (!answer) co_return;  // the session is over
    if (!TimedOut(*answer) || session->LastRead() >= asked) continue;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.actionTimeout).count();
    session->Fail("no answer to Ping within " + std::to_string(waited) + " ms");
    co_return;
  }
}

}  // namespace telquist::ami
