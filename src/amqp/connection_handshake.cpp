#include <string_view>
#include <utility>

#include "amqp/connection.hpp"
#include "amqp/field_table.hpp"
#include "deadline/watchdog.hpp"

// The opening handshake of a connection: TCP (and TLS), protocol header, start / start-ok,
// tune / tune-ok, open / open-ok.
namespace telquist::amqp {
namespace {

constexpr std::string_view kProtocolHeader{"AMQP\x00\x00\x09\x01", 8};
// Frames may be this large when the broker sets no frame-max.
constexpr std::uint32_t kUnlimitedFrameLimit = 64 * 1024 * 1024;
constexpr std::uint16_t kDefaultChannelMax = 2047;
constexpr std::uint16_t kHeartbeatSeconds = 10;

FieldTable ClientProperties() {
  FieldTable capabilities{{"connection.blocked", true}, {"consumer_cancel_notify", true}};
  return FieldTable{{"product", std::string(kClientProduct)},
                    {"version", std::string(kClientVersion)},
                    {"capabilities", std::move(capabilities)}};
}

bool OffersPlain(std::string_view mechanisms) {
  while (!mechanisms.empty()) {
    const std::size_t space = mechanisms.find(' ');
    if (mechanisms.substr(0, space) == "PLAIN") return true;
    if (space == std::string_view::npos) break;
    mechanisms.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

asio::awaitable<std::optional<Error>> Connection::Handshake() {
  TransportOptions transportOptions{options_.connectTimeout, uri_.Tls(), options_.caFile};
  if (auto error = co_await transport_.Connect(uri_.host, uri_.port, transportOptions)) {
    co_return error;
  }

  // One deadline for TLS and AMQP together; it closes the socket, which ends whatever step waits.
  const deadline::Watchdog watchdog(executor_, options_.handshakeTimeout,
                                    [this] { transport_.Close(); });
  const auto timedOut = [&watchdog](Error error) {
    return watchdog.Expired() ? LocalError("AMQP handshake timed out") : std::move(error);
  };

  if (uri_.Tls()) {
    if (auto error = co_await transport_.Handshake(uri_.host, transportOptions)) {
      co_return timedOut(std::move(*error));
    }
  }

  outgoing_.assign(kProtocolHeader);
  if (auto error = co_await WriteNow()) co_return timedOut(std::move(*error));

  auto start = co_await NextMethod();
  if (!start) co_return timedOut(std::move(start.error()));
  const auto* startMethod = std::get_if<ConnectionStart>(&*start);
  if (startMethod == nullptr) {
    co_return AmqpError(kCommandInvalid, "expected connection.start");
  }
  if (!OffersPlain(startMethod->mechanisms)) {
    co_return Error{kAccessRefused, "SASL could not negotiate a shared mechanism"};
  }

  // From Start-Ok until Open, a broker that drops the connection has refused the login.
  const Error loginRefused = AmqpError(kAccessRefused, "username or password not allowed");
  std::string response;
  response.reserve(uri_.username.size() + uri_.password.size() + 2);
  response += '\0';
  response += uri_.username;
  response += '\0';
  response += uri_.password;
  ConnectionStartOk startOk{ClientProperties(), "PLAIN", std::move(response), "en_US"};
  if (auto error = Append(0, startOk)) co_return error;
  if (auto error = co_await WriteNow()) co_return timedOut(loginRefused);

  auto tune = co_await NextMethod();
  if (!tune) co_return timedOut(tune.error().code == kFrameError ? tune.error() : loginRefused);
  const auto* tuneMethod = std::get_if<ConnectionTune>(&*tune);
  if (tuneMethod == nullptr) co_return loginRefused;

  tuning_.channelMax = tuneMethod->channelMax == 0 ? kDefaultChannelMax : tuneMethod->channelMax;
  tuning_.frameMax = tuneMethod->frameMax;
  tuning_.heartbeat = tuneMethod->heartbeat != 0 && tuneMethod->heartbeat < kHeartbeatSeconds
                          ? tuneMethod->heartbeat
                          : kHeartbeatSeconds;
  if (auto error =
          Append(0, ConnectionTuneOk{tuning_.channelMax, tuning_.frameMax, tuning_.heartbeat})) {
    co_return error;
  }
  if (auto error = Append(0, ConnectionOpen{uri_.vhost})) co_return error;
  frameLimit_ = tuning_.frameMax == 0 ? kUnlimitedFrameLimit : tuning_.frameMax;
  const Error vhostRefused = AmqpError(kAccessRefused, "no access to this vhost");
  if (auto error = co_await WriteNow()) co_return timedOut(vhostRefused);

  auto openOk = co_await NextMethod();
  if (!openOk)
    co_return timedOut(openOk.error().code == kFrameError ? openOk.error() : vhostRefused);
  if (std::holds_alternative<ConnectionClose>(*openOk)) {
    Append(0, ConnectionCloseOk{});
    co_await WriteNow();
    co_return vhostRefused;
  }
  if (!std::holds_alternative<ConnectionOpenOk>(*openOk)) co_return vhostRefused;
  co_return std::nullopt;
}

}  // namespace telquist::amqp
