#include "component/rabbitmqbroker/node_round.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "component/rabbitmqbroker/broker_component.hpp"
#include "deadline/watchdog.hpp"

namespace telquist::rabbitmqbroker {
namespace {

using Clock = std::chrono::steady_clock;

// A try never gets less than this, however little of the round is left: the nodes after a hung
// one still deserve a real chance, and a healthy broker answers well within it.
constexpr auto kLeastShare = std::chrono::milliseconds(500);

bool IsAddress(const std::string& host) {
  asio::error_code notAddress;
  asio::ip::make_address(host, notAddress);
  return !notAddress;
}

// The addresses `uri`'s host resolves to, in the resolver's order; the host itself when it is an
// address already.
asio::awaitable<std::expected<std::vector<std::string>, core::Error>> Addresses(
    const amqp::Uri& uri, Clock::duration limit) {
  if (IsAddress(uri.host)) co_return std::vector<std::string>{uri.host};
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  std::optional<deadline::Watchdog> watchdog(std::in_place, resolver.get_executor(), limit,
                                             [&resolver] { resolver.cancel(); });
  // Named, not a temporary (g++ 12 temporaries: see CONTRIBUTING.md).
  const std::string service = std::to_string(uri.port);
  auto [ec, results] = co_await resolver.async_resolve(
      uri.host, service, asio::experimental::as_tuple(asio::use_awaitable));
  const bool timedOut = watchdog->Expired();
  watchdog.reset();
  const std::string where = "cannot connect to " + HostPort(uri.host, uri.port) + ": ";
  if (timedOut) co_return std::unexpected(core::Error(where + "timed out"));
  if (ec) co_return std::unexpected(core::Error(where + ec.message()));
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    std::string address = entry.endpoint().address().to_string();
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  co_return addresses;
}

}  // namespace

std::string HostPort(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

NodeRound::NodeRound(std::vector<amqp::Uri> nodes, Duration round, amqp::ConnectOptions base)
    : nodes_(std::move(nodes)), round_(round), base_(std::move(base)) {}

asio::awaitable<std::expected<BrokerConnection, core::Error>> NodeRound::Connect(
    const std::function<void(const NodeAttempt&)>& trying,
    const std::function<void(const NodeAttempt&, const core::Error&)>& failed) {
  const Clock::time_point end = Clock::now() + round_;
  // The share of what is left of the round for one of `left` tries still to come.
  const auto share = [&end](std::size_t left) -> Clock::duration {
    const auto remaining = std::max(Clock::duration::zero(), end - Clock::now());
    return std::max<Clock::duration>(remaining / static_cast<Clock::rep>(left), kLeastShare);
  };
  const bool several = nodes_.size() > 1;
  std::string failures;
  std::size_t tries = 0;
  std::optional<core::Error> last;
  const std::size_t first = next_;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const std::size_t index = (first + i) % nodes_.size();
    const amqp::Uri& uri = nodes_[index];
    const std::size_t nodesLeft = nodes_.size() - i;

    amqp::ConnectOptions options = base_;
    if (several) options.connectTimeout = share(nodesLeft);
    auto addresses = co_await Addresses(uri, options.connectTimeout);
    if (!addresses) {
      const NodeAttempt attempt{uri, uri.host};
      trying(attempt);
      failed(attempt, addresses.error());
      failures += (failures.empty() ? "" : "; ") + addresses.error().Text();
      ++tries;
      last = std::move(addresses.error());
      continue;
    }
    for (std::size_t a = 0; a < addresses->size(); ++a) {
      const std::string& address = (*addresses)[a];
      const NodeAttempt attempt{uri, address};
      options.address = address;
      if (several || addresses->size() > 1) {
        // The nodes still to come count as one try each: their addresses are not known yet.
        const auto tryShare = share(addresses->size() - a + nodesLeft - 1);
        options.connectTimeout = tryShare;
        options.handshakeTimeout = tryShare;
      }
      trying(attempt);
      auto connection = co_await amqp::Connection::Open(uri, options);
      if (connection) {
        current_ = index;
        next_ = (index + 1) % nodes_.size();
        currentAddress_ = address;
        co_return std::move(*connection);
      }
      core::Error error = ToError(connection.error());
      failed(attempt, error);
      // An error of the transport names the address already; one of AMQP does not.
      const bool named = error.Text().starts_with("cannot connect to ");
      failures += (failures.empty() ? "" : "; ") +
                  (named ? error.Text() : HostPort(address, uri.port) + ": " + error.Text());
      ++tries;
      last = std::move(error);
    }
  }
  // One try only (one node at one address): its error as it is.
  if (tries == 1) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(core::Error(failures));
}

}  // namespace telquist::rabbitmqbroker
