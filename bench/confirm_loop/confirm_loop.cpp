// confirm_loop --url URI --exchange NAME --count N --size BYTES
// Publishes N messages of BYTES bytes to the exchange, one at a time, each awaiting its broker
// confirmation, and prints "msgs_per_s=<n> p50_us=<n> p99_us=<n>". Declares nothing.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/uri.hpp"

namespace {

using namespace telquist;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string url;
  std::string exchange;
  long count = 0;
  long size = 0;
};

bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--url") {
      args.url = value;
    } else if (flag == "--exchange") {
      args.exchange = value;
    } else if (flag == "--count") {
      args.count = std::strtol(value, nullptr, 10);
    } else if (flag == "--size") {
      args.size = std::strtol(value, nullptr, 10);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !args.url.empty() && args.count > 0 && args.size >= 0;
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

  const std::string body(static_cast<std::size_t>(args.size), 'x');
  amqp::BasicProperties properties;
  properties.contentType = "application/octet-stream";
  properties.deliveryMode = 1;
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(args.count));
  long refused = 0;
  const auto begin = Clock::now();
  for (long i = 0; i < args.count; ++i) {
    const auto sent = Clock::now();
    auto published = co_await (*channel)->Publish(args.exchange, "confirm_loop", properties, body);
    if (!published) {
      std::fprintf(stderr, "confirm_loop: %s\n", published.error().text.c_str());
      co_return 1;
    }
    const amqp::Confirmation confirmation = co_await (*channel)->NextConfirmation();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (!confirmation.ack) {
      ++refused;
      if ((*channel)->IsClosed()) break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  co_await (*connection)->Close();
  if (refused > 0) {
    std::fprintf(stderr, "confirm_loop: %ld messages not confirmed\n", refused);
    co_return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&latencies](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * latencies.size()))];
  };
  std::printf("msgs_per_s=%.0f p50_us=%.0f p99_us=%.0f\n",
              static_cast<double>(args.count) / seconds, at(0.50), at(0.99));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fprintf(stderr, "usage: confirm_loop --url URI --exchange NAME --count N --size BYTES\n");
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
