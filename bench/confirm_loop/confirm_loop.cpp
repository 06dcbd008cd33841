// confirm_loop --url URI --exchange NAME --count N --size BYTES [--key KEY] [--status-properties]
//              [--rate R] [--stamps FILE] [--in-flight W]
// Publishes N messages of BYTES bytes to the exchange with routing key KEY ("confirm_loop"), one
// at a time, each awaiting its broker confirmation, and prints "msgs_per_s=<n> p50_us=<n>
// p99_us=<n> max_us=<n>" (the confirm round trips). --in-flight: up to W messages unconfirmed at
// once (1: one at a time), the next published as soon as there is room. Declares nothing. --rate: R
// messages/s on average, at random gaps, rather than back to back; a message whose turn came while
// the one before awaited its confirm goes right after it. --stamps: each body starts with the
// message's number, and "NUMBER NS" a line per message, NS the CLOCK_MONOTONIC time its publish
// began, goes to FILE at the end (bench/latency/status_consumer stamps the arrivals on the same
// clock).
// --status-properties gives each message the properties the service gives a status message (JSON,
// UTF-8, four headers): the broker decodes those headers, which costs it about half as much again
// per message as a bare content type.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/properties.hpp"
#include "amqp/uri.hpp"

namespace {

using namespace telquist;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string url;
  std::string exchange;
  long count = 0;
  long size = 0;
  std::string key = "confirm_loop";
  bool statusProperties = false;
  double rate = 0;  // messages/s; 0: back to back
  std::string stamps;
  long inFlight = 1;
};

bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--status-properties") {
      args.statusProperties = true;
      --i;
      continue;
    }
    if (i + 1 == argc) return false;
    const char* value = argv[i + 1];
    if (flag == "--key") {
      args.key = value;
    } else if (flag == "--url") {
      args.url = value;
    } else if (flag == "--exchange") {
      args.exchange = value;
    } else if (flag == "--count") {
      args.count = std::strtol(value, nullptr, 10);
    } else if (flag == "--size") {
      args.size = std::strtol(value, nullptr, 10);
    } else if (flag == "--stamps") {
      args.stamps = value;
    } else if (flag == "--rate") {
      args.rate = std::strtod(value, nullptr);
    } else if (flag == "--in-flight") {
      args.inFlight = std::strtol(value, nullptr, 10);
    } else {
      return false;
    }
  }
  return !args.url.empty() && args.count > 0 && args.size >= 0 && args.rate >= 0 &&
         args.inFlight > 0;
}

amqp::BasicProperties Properties(const Args& args) {
  amqp::BasicProperties properties;
  properties.deliveryMode = 1;
  if (!args.statusProperties) {
    properties.contentType = "application/octet-stream";
    return properties;
  }
  properties.contentType = "application/json";
  properties.contentEncoding = "utf-8";
  amqp::FieldTable headers;
  headers.emplace("opcode", std::string("EV_PBX_DEVICE_STATUS"));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  headers.emplace("timestamp", amqp::Timestamp{static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(now).count())});
  headers.emplace("topic", args.key);
  headers.emplace("version", std::string("v1.0"));
  properties.headers = std::move(headers);
  return properties;
}

asio::awaitable<int> Run(Args args) {
  auto uri = amqp::ParseUri(args.url);
  if (!uri) {
    std::fprintf(stderr, "confirm_loop: %s\n", uri.error().text.c_str());
    co_return 1;
  }
  auto connection = co_await amqp::Connection::Open(*uri);
  if (!connection) {
    std::fprintf(stderr, "confirm_loop: %s\n", connection.error().text.c_str());
    co_return 1;
  }
  auto channel = co_await (*connection)->OpenChannel();
  if (!channel) {
    std::fprintf(stderr, "confirm_loop: %s\n", channel.error().text.c_str());
    co_return 1;
  }
  if (auto error = co_await (*channel)->ConfirmSelect()) {
    std::fprintf(stderr, "confirm_loop: %s\n", error->text.c_str());
    co_return 1;
  }

  std::string body(static_cast<std::size_t>(args.size), 'x');
  std::vector<Clock::time_point> publishedAt;  // with --stamps
  if (!args.stamps.empty()) publishedAt.reserve(static_cast<std::size_t>(args.count));
  const amqp::BasicProperties properties = Properties(args);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(args.count));
  long refused = 0;
  std::mt19937_64 random(1);
  std::exponential_distribution<double> gap(args.rate > 0 ? args.rate : 1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto begin = Clock::now();
  auto due = begin;
  // With a window, a reader of its own takes the confirmations while the publisher waits for
  // room or for the next message's turn.
  std::deque<Clock::time_point> unconfirmed;
  asio::steady_timer room(co_await asio::this_coro::executor, Clock::time_point::max());
  bool readerDone = false;
  bool failed = false;
  // Named: the coroutine refers to the lambda's captures, which must outlive it.
  const auto reader = [&]() -> asio::awaitable<void> {
    for (long i = 0; i < args.count; ++i) {
      const amqp::Confirmation confirmation = co_await (*channel)->NextConfirmation();
      if (unconfirmed.empty()) break;  // the channel closed: nothing more comes
      latencies.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - unconfirmed.front()).count());
      unconfirmed.pop_front();
      if (!confirmation.ack) ++refused;
      room.cancel();
    }
    readerDone = true;
    room.cancel();
  };
  if (args.inFlight > 1)
    asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);
  for (long i = 0; i < args.count; ++i) {
    if (args.inFlight > 1) {
      while (static_cast<long>(unconfirmed.size()) >= args.inFlight && !readerDone) {
        room.expires_at(Clock::time_point::max());
        (void)co_await room.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      if (readerDone) break;
    }
    if (args.rate > 0) {
      due +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(random)));
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const auto sent = Clock::now();
    if (!args.stamps.empty()) {
      publishedAt.push_back(sent);
      const std::string number = std::to_string(i) + ' ';
      body.replace(0, std::min(number.size(), body.size()), number, 0, body.size());
    }
    auto published = co_await (*channel)->Publish(args.exchange, args.key, properties, body);
    if (!published) {
      std::fprintf(stderr, "confirm_loop: %s\n", published.error().text.c_str());
      failed = true;
      break;
    }
    if (args.inFlight > 1) {
      unconfirmed.push_back(sent);
      continue;
    }
    const amqp::Confirmation confirmation = co_await (*channel)->NextConfirmation();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (!confirmation.ack) {
      ++refused;
      if ((*channel)->IsClosed()) break;
    }
  }
  // The reader uses this frame: it must be done before the frame goes. Closing the connection
  // hands it out every confirmation still due.
  if (failed) co_await (*connection)->Close();
  while (args.inFlight > 1 && !readerDone) {
    room.expires_at(Clock::time_point::max());
    (void)co_await room.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (failed) co_return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  co_await (*connection)->Close();
  if (refused > 0) {
    std::fprintf(stderr, "confirm_loop: %ld messages not confirmed\n", refused);
    co_return 1;
  }
  if (!args.stamps.empty()) {
    std::FILE* out = std::fopen(args.stamps.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "confirm_loop: cannot write %s\n", args.stamps.c_str());
      co_return 1;
    }
    // The steady clock is CLOCK_MONOTONIC, the consumer's clock.
    for (std::size_t i = 0; i < publishedAt.size(); ++i) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(publishedAt[i].time_since_epoch());
      std::fprintf(out, "%zu %lld\n", i, static_cast<long long>(ns.count()));
    }
    std::fclose(out);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&latencies](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
  };
  std::printf("msgs_per_s=%.0f p50_us=%.0f p99_us=%.0f max_us=%.0f\n",
              static_cast<double>(args.count) / seconds, at(0.50), at(0.99), latencies.back());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: confirm_loop --url URI --exchange NAME --count N --size BYTES [--key KEY] "
                 "[--status-properties] [--rate R] [--stamps FILE] [--in-flight W]\n");
    return 2;
  }
  // One thread: the hint drops the scheduler's locking.
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, Run(std::move(args)), [&status](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
  });
  io.run();
  return status;
}
