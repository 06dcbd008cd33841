// pbxsim: a PBX on the Asterisk Manager Interface for the demo, the end-to-end tests and the
// benchmarks. Flags: pbxsim --help.

#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "options.hpp"
#include "replay.hpp"
#include "server.hpp"
#include "switchboard.hpp"
#include "traffic.hpp"

using namespace telquist::pbxsim;

namespace {

void PrintLine(std::string_view line) {
  fmt::print("pbxsim: {}\n", line);
  std::fflush(stdout);
}

int Run(const Options& options) {
  TrafficPlan plan{
      options.calls, options.rate, options.ringTime, options.talkTime, {}, options.commands, {}};
  plan.poisson = options.poisson;
  plan.features = options.features;
  plan.flaps = options.flaps;
  if (!options.replay.empty()) {
    auto events = LoadRecordedEvents(options.replay);
    if (!events) {
      fmt::print(stderr, "pbxsim: {}\n", events.error());
      return 1;
    }
    plan.replay = std::move(*events);
  }
  // Closed at exit; a line each, flushed, so that a killed simulator leaves whole lines.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stamps(nullptr, std::fclose);
  if (!options.timestamps.empty()) {
    stamps.reset(std::fopen(options.timestamps.c_str(), "w"));
    if (!stamps) {
      fmt::print(stderr, "pbxsim: --timestamps: cannot write \"{}\"\n", options.timestamps);
      return 1;
    }
    // The steady clock is CLOCK_MONOTONIC, the clock of the bench's consumer.
    plan.dialed = [file = stamps.get()](const std::string& uniqueid,
                                        std::chrono::steady_clock::time_point at) {
      fmt::print(
          file, "{} {}\n", uniqueid,
          std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
      std::fflush(file);
    };
  }

  asio::io_context io(1);
  asio::error_code ec;
  const auto address = asio::ip::make_address(options.listen, ec);
  if (ec) {
    fmt::print(stderr, "pbxsim: --listen: not an address: \"{}\"\n", options.listen);
    return 1;
  }
  Switchboard board(options.endpoints);
  std::optional<Server> server;
  try {
    server.emplace(io.get_executor(), asio::ip::tcp::endpoint(address, options.port), board,
                   Credentials{options.username, options.secret}, PrintLine);
  } catch (const std::system_error& failure) {
    fmt::print(stderr, "pbxsim: cannot listen on {}:{}: {}\n", options.listen, options.port,
               failure.code().message());
    return 1;
  }
  if (options.tls) {
    auto context = MakeServerContext(*options.tls);
    if (!context) {
      fmt::print(stderr, "pbxsim: --tls: {}\n", context.error());
      return 1;
    }
    server->UseTls(std::move(*context));
  }
  Traffic traffic(io.get_executor(), *server, board, std::move(plan));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer lastResort(io);
  std::optional<Commands> commands;
  bool stopping = false;
  // Ends the simulator once every session has written what is queued for it; calls under way end
  // with it. Asked to stop (a signal, "quit"), it waits for slow readers at most `grace`; done
  // with its calls, it waits as long as they read.
  const auto stop = [&](std::optional<std::chrono::seconds> grace) {
    if (stopping) return;
    stopping = true;
    signals.cancel();
    if (commands) commands->Stop();
    server->Close([&] { io.stop(); });
    if (!grace) return;
    lastResort.expires_after(*grace);
    lastResort.async_wait([&](asio::error_code waitError) {
      if (!waitError) io.stop();
    });
  };
  constexpr auto kGrace = std::chrono::seconds(2);
  signals.async_wait([&](asio::error_code signalError, int) {
    if (!signalError) stop(kGrace);
  });

  const auto reportFailure = [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  };
  server->Start();
  const auto local = server->LocalEndpoint();
  PrintLine(fmt::format("listening on {}:{}", local.address().to_string(), local.port()));
  asio::co_spawn(io, traffic.Run(), [&](std::exception_ptr failure) {
    reportFailure(failure);
    if (options.exitAfterCalls) stop(std::nullopt);
  });
  if (options.commands) {
    commands.emplace(
        io.get_executor(), STDIN_FILENO, traffic, *server, board, [&] { stop(kGrace); }, PrintLine);
    asio::co_spawn(io, commands->Run(), reportFailure);
  }

  int status = 0;
  try {
    io.run();
  } catch (const std::exception& failure) {
    fmt::print(stderr, "pbxsim: {}\n", failure.what());
    status = 1;
  }
  // Tasks cut short by the grace period still hold the server, the traffic and the switchboard;
  // destroying the context would destroy them after those. Nothing is torn down: the process
  // ends here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* secret = std::getenv(kSecretVariable);
  const auto options =
      ParseOptions(args, secret ? std::optional<std::string>(secret) : std::nullopt);
  if (!options) {
    fmt::print(stderr, "pbxsim: {}\n{}", options.error(), kUsage);
    return 2;
  }
  if (options->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  return Run(*options);
}
