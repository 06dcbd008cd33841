#include "amqp/connection.hpp"
#include "deadline/watchdog.hpp"

// The opening handshake's glue: TCP (and TLS), then the state's handshake, one frame at a time,
// with what it queues sent before the next frame is awaited.
namespace telquist::amqp {

asio::awaitable<void> Connection::WriteNow() {
  if (outgoing_.empty()) co_return;
  const asio::error_code ec = co_await transport_.Write(outgoing_);
  outgoing_.clear();
  if (ec) {
    state_.SendFailed(LocalError("write to the broker failed: " + ec.message()));
  } else {
    state_.Sent(Clock::now());
  }
}

asio::awaitable<std::optional<Error>> Connection::Handshake() {
  const TransportOptions transportOptions{options_.connectTimeout, uri_.Tls(),
                                          options_.caFile,         options_.certFile,
                                          options_.keyFile,        options_.serverName};
  const std::string& target = options_.address.empty() ? uri_.host : options_.address;
  if (auto error = co_await transport_.Connect(target, uri_.port, transportOptions)) {
    co_return error;
  }

  // One deadline for TLS and AMQP together; it closes the socket, which ends whatever step waits.
  const deadline::Watchdog watchdog(executor_, options_.handshakeTimeout,
                                    [this] { transport_.Close(); });
  const auto timedOut = [&watchdog](Error error) {
    return watchdog.Expired() ? LocalError("AMQP handshake timed out") : std::move(error);
  };

  if (uri_.Tls()) {
    if (auto error = co_await transport_.Handshake(uri_.host, uri_.port, transportOptions)) {
      co_return timedOut(std::move(*error));
    }
  }

  state_.Begin(outgoing_);
  for (;;) {
    co_await WriteNow();
    if (state_.IsOpen()) co_return std::nullopt;
    if (const auto& ending = state_.Ending()) co_return timedOut(*ending->error);
    auto frame = co_await NextFrame();
    if (frame) {
      state_.OnFrame(*frame, Clock::now(), outgoing_);
    } else {
      state_.Lost(std::move(frame.error()), outgoing_);
    }
  }
}

}  // namespace telquist::amqp
