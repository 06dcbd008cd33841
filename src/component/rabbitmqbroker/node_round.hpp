#pragma once
// The broker nodes the component connects to. A connect goes round them: the node after the one
// used last first, so that a node that just died is tried last, and each address a node's host
// name resolves to in turn; the first that completes the handshake wins.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "amqp/connection.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"

namespace telquist::rabbitmqbroker {

// One try: the node's URI and the address it was tried at (the host itself when it is an address
// literal).
struct NodeAttempt {
  const amqp::Uri& uri;
  const std::string& address;
};

class NodeRound {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `round` bounds a round over more than one address: each try gets an even share of what is left
  // of it, so that a node that hangs cannot use up the time the others need. A single address
  // keeps the connection's own time limits.
  // `base` holds what every connect shares (TLS files and names); the round sets the rest.
  NodeRound(std::vector<amqp::Uri> nodes, Duration round, amqp::ConnectOptions base = {});

  // Tries the nodes once round. `trying` is told of each try before it starts, `failed` of each
  // that failed with its error. The error of a round that found no node names every failure.
  asio::awaitable<std::expected<BrokerConnection, core::Error>> Connect(
      const std::function<void(const NodeAttempt&)>& trying,
      const std::function<void(const NodeAttempt&, const core::Error&)>& failed);

  // The node of the last successful connect, and the address it was made to.
  const amqp::Uri& Current() const { return nodes_[current_]; }
  const std::string& CurrentAddress() const { return currentAddress_; }
  std::size_t size() const { return nodes_.size(); }

 private:
  std::vector<amqp::Uri> nodes_;
  Duration round_;
  amqp::ConnectOptions base_;
  std::size_t current_ = 0;
  std::size_t next_ = 0;
  std::string currentAddress_;
};

// "host:port", with brackets around an IPv6 literal.
std::string HostPort(const std::string& host, int port);

}  // namespace telquist::rabbitmqbroker
