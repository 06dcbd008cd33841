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

template <class T>
Received<T> tryReceive(Channel<T>& channel) {
  Received<T> received{channel.TryReceive()};
  received.closed = !received.item && !channel.IsOpen();
  return received;
}

// `results` is (order, ec0, item0, ec1, item1, ...).
template <class... Ts, class Results, std::size_t... I>
std::tuple<Received<Ts>...> toReceivedAll(Results& results, std::index_sequence<I...>) {
  return {toReceived<Ts>(std::get<1 + 2 * I>(results), std::get<2 + 2 * I>(results))...};
}

}  // namespace detail

// What `channels` give without waiting: one item from each that has one ready, and which are
// closed; nothing when none has an item or is closed.
template <class... Ts>
std::optional<std::tuple<Received<Ts>...>> Poll(Channel<Ts>&... channels) {
  // A braced list is evaluated in order: the first channel is asked first.
  std::tuple<Received<Ts>...> results{detail::tryReceive(channels)...};
  const bool any = std::apply(
      [](const auto&... received) { return ((received.item || received.closed) || ...); }, results);
  if (!any) return std::nullopt;
  return results;
}

// Waits until at least one of `channels` has an item or is closed, and returns what each gave.
//
// Several channels may give an item in one Select; every item returned has been taken from its
// channel and must be handled, or it is lost. A closed channel answers every Select at once, so
// stop selecting on it once it reports closed.
template <class... Ts>
asio::awaitable<std::tuple<Received<Ts>...>> Select(Channel<Ts>&... channels) {
  // Under load something is nearly always ready: take it without arming a receive on every
  // channel and cancelling all but one, which costs more than handling the item.
  if (auto ready = Poll(channels...)) co_return std::move(*ready);
  // Receives that lose the race are cancelled and take nothing; each one already under way when
  // the first finished gives its item.
  auto results = co_await asio::experimental::make_parallel_group(
                     channels.AsyncReceive(asio::experimental::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return detail::toReceivedAll<Ts...>(results, std::index_sequence_for<Ts...>{});
}

}  // namespace telquist::core
