#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amqp/channel_state.hpp"
#include "amqp/connection.hpp"
#include "amqp/delivery.hpp"
#include "amqp/uri.hpp"

namespace telquist::board {

struct SessionSettings {
  // The broker's nodes; each connect tries them in turn, from the one after the node used last.
  std::vector<amqp::Uri> nodes;
  std::string exchange;
  std::string queue;  // the service's entry point
  std::string bindingKey;
};

struct SessionEvents {
  std::function<void(const amqp::Uri& node)> connected;
  std::function<void(const std::string& reason)> disconnected;
  // `more`: further deliveries are already waiting (a redraw can wait for the last of them).
  std::function<void(const amqp::Delivery& delivery, bool more)> delivery;
  // A message whose properties cannot be read: it never reaches `delivery`.
  std::function<void(const amqp::UndecodableDelivery& message)> undecodable;
};

// The board's broker connection: an exclusive queue of the broker's naming bound to the exchange
// for the site's key, a snapshot request to the entry point, then the deliveries; a lost
// connection is made again every second until Stop.
class Session {
 public:
  Session(asio::any_io_executor executor, SessionSettings settings, SessionEvents events);

  asio::awaitable<void> Run();
  // Ends Run: closes the connection cleanly (the broker drops the queue with it).
  asio::awaitable<void> Stop();

 private:
  // One connection from open to end; the result is why it ended.
  asio::awaitable<std::string> RunOnce();

  SessionSettings settings_;
  SessionEvents events_;
  amqp::ConnectOptions connectOptions_;
  asio::steady_timer retry_;
  std::shared_ptr<amqp::Connection> connection_;
  std::size_t nextNode_ = 0;
  bool stopping_ = false;
};

}  // namespace telquist::board
