// status_consumer --url URI --exchange NAME --key PATTERN --out FILE
// Binds a queue of its own to the exchange, prints "consuming" once the broker delivers to it,
// and stamps every message on arrival with CLOCK_MONOTONIC (the clock pbxsim --timestamps uses).
// On SIGINT or SIGTERM it writes "NS ROUTING_KEY BODY" a line per message to FILE and exits; the
// lines are kept in memory until then, so that no file write delays an arrival.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/uri.hpp"

namespace {

using namespace telquist;

struct Args {
  std::string url;
  std::string exchange;
  std::string key;
  std::string out;
};

bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--url") {
      args.url = std::move(value);
    } else if (flag == "--exchange") {
      args.exchange = std::move(value);
    } else if (flag == "--key") {
      args.key = std::move(value);
    } else if (flag == "--out") {
      args.out = std::move(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !args.url.empty() && !args.exchange.empty() && !args.out.empty();
}

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Arrival {
  long long ns;
  std::string routingKey;
  std::string body;
};

asio::awaitable<int> Run(const Args& args, std::vector<Arrival>& arrivals) {
  const auto failed = [](const std::string& text) {
    std::fprintf(stderr, "status_consumer: %s\n", text.c_str());
    return 1;
  };
  auto uri = amqp::ParseUri(args.url);
  if (!uri) co_return failed(uri.error().text);
  auto connection = co_await amqp::Connection::Open(*uri);
  if (!connection) co_return failed(connection.error().text);
  auto channel = co_await (*connection)->OpenChannel();
  if (!channel) co_return failed(channel.error().text);
  amqp::QueueDeclareOptions exclusive;
  exclusive.exclusive = true;
  exclusive.autoDelete = true;
  auto queue = co_await (*channel)->QueueDeclare("", exclusive);
  if (!queue) co_return failed(queue.error().text);
  if (auto error = co_await (*channel)->QueueBind(queue->queue, args.exchange, args.key)) {
    co_return failed(error->text);
  }
  amqp::ConsumeOptions noAck;
  noAck.noAck = true;
  auto stream = co_await (*channel)->Consume(queue->queue, "status_consumer", noAck);
  if (!stream) co_return failed(stream.error().text);
  std::printf("consuming\n");
  std::fflush(stdout);
  for (;;) {
    auto delivery = co_await (*stream)->Receive();
    if (!delivery) break;
    arrivals.push_back({MonotonicNs(), std::move(delivery->routingKey), std::move(delivery->body)});
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: status_consumer --url URI --exchange NAME --key PATTERN --out FILE\n");
    return 2;
  }
  asio::io_context io(1);
  std::vector<Arrival> arrivals;
  arrivals.reserve(1 << 20);
  int status = 0;
  asio::co_spawn(io, Run(args, arrivals), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
    io.stop();
  });
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
  io.run();
  std::FILE* out = std::fopen(args.out.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "status_consumer: cannot write %s\n", args.out.c_str());
    return 1;
  }
  for (const auto& a : arrivals) {
    std::string body = a.body;
    for (char& c : body)
      if (c == '\n') c = ' ';
    std::fprintf(out, "%lld %s %s\n", a.ns, a.routingKey.c_str(), body.c_str());
  }
  std::fclose(out);
  return status;
}
