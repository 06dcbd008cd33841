#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "core/channel.hpp"

namespace telquist::core {

// What one channel gave to a Select.
template <class T>
struct Received {
  std::optional<T> item;  // the item taken from the channel, if it gave one
  bool closed = false;    // the channel is closed (and gave nothing)
};

namespace detail {

template <class T>
Received<T> toReceived(const asio::error_code& ec, T& item) {
  Received<T> received;
  if (!ec) {
    received.item.emplace(std::move(item));
  } else {
    received.closed = IsClosed(ec);
  }
  return received;
}

// `results` is (order, ec0, item0, ec1, item1, ...).
template <class... Ts, class Results, std::size_t... I>
std::tuple<Received<Ts>...> toReceivedAll(Results& results, std::index_sequence<I...>) {
  return {toReceived<Ts>(std::get<1 + 2 * I>(results), std::get<2 + 2 * I>(results))...};
}

}  // namespace detail

// Waits until at least one of `channels` has an item or is closed, and returns what each gave.
//
// Several channels may give an item in one Select (each receive that was already under way when
// the first finished); every item returned has been taken from its channel and must be handled,
// or it is lost. Receives that lost the race are cancelled and took nothing. A closed channel
// answers every Select at once, so stop selecting on it once it reports closed.
template <class... Ts>
asio::awaitable<std::tuple<Received<Ts>...>> Select(Channel<Ts>&... channels) {
  auto results = co_await asio::experimental::make_parallel_group(
                     channels.AsyncReceive(asio::experimental::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return detail::toReceivedAll<Ts...>(results, std::index_sequence_for<Ts...>{});
}

}  // namespace telquist::core
