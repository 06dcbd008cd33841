// Time from the start of a connection to the end of the login, against the simulator in this
// process: plain TCP, TLS (the handshake's cost) and the challenge login, each the median of
// many logins. Then, with the service's ping settings, the time a link that stops answering after
// the login takes to be found lost. Usage: ami_login_time [LOGINS]
#include <fmt/format.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ami/client.hpp"
#include "link.hpp"
#include "server.hpp"
#include "support/test_certs.hpp"

using namespace telquist;
using Clock = std::chrono::steady_clock;

namespace {

// The median login time in microseconds over `logins` fresh clients.
double MedianLogin(ami::ClientOptions options, std::shared_ptr<asio::ssl::context> tls,
                   int logins) {
  asio::io_context io(1);
  pbxsim::Switchboard board({{"101", "Alice"}, {"102", "Bob"}});
  pbxsim::Server server(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, board,
                        {"telquist", "s3cret"}, [](std::string_view) {});
  if (tls) server.UseTls(std::move(tls));
  server.Start();
  options.port = std::to_string(server.LocalEndpoint().port());
  options.username = "telquist";
  options.password = "s3cret";
  std::vector<double> times;
  for (int i = 0; i < logins; ++i) {
    auto client = ami::Client::Create(io.get_executor(), options);
    bool up = false;
    client->AddConnectHook([&up](std::string) -> asio::awaitable<void> {
      up = true;
      co_return;
    });
    const auto start = Clock::now();
    client->Connect();
    while (!up && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    client->Stop();
    io.run_for(std::chrono::milliseconds(5));
  }
  server.Close();
  io.run_for(std::chrono::milliseconds(50));
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// From the login to the session's loss, with a simulator that leaves every Ping unanswered (the
// connection stays open: a half-open link as seen from the client), in seconds.
double HalfOpenDetection(std::chrono::seconds pingInterval) {
  asio::io_context io(1);
  pbxsim::Switchboard board({{"101", "Alice"}, {"102", "Bob"}});
  pbxsim::Server server(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, board,
                        {"telquist", "s3cret"}, [](std::string_view) {});
  server.DelayAnswers("Ping", std::chrono::hours(1));
  server.Start();
  ami::ClientOptions options;
  options.port = std::to_string(server.LocalEndpoint().port());
  options.username = "telquist";
  options.password = "s3cret";
  options.pingInterval = pingInterval;
  auto client = ami::Client::Create(io.get_executor(), options);
  std::optional<Clock::time_point> up;
  std::optional<Clock::time_point> lost;
  client->AddConnectHook([&up](std::string) -> asio::awaitable<void> {
    up = Clock::now();
    co_return;
  });
  client->AddErrorHook([&](const std::string& reason) {
    if (up && !lost) {
      lost = Clock::now();
      fmt::print("half-open: {}\n", reason);
    }
  });
  client->Connect();
  while (!lost && io.run_one_for(std::chrono::seconds(60)) > 0) {
  }
  client->Stop();
  server.Drop();
  server.Close();
  io.run_for(std::chrono::milliseconds(50));
  return lost && up ? std::chrono::duration<double>(*lost - *up).count() : -1;
}

int Measure(int logins) {
  const auto certs = testing::MakeTestCerts();
  auto context = pbxsim::MakeServerContext({certs.serverCert, certs.serverKey});
  if (!context) {
    fmt::print(stderr, "{}\n", context.error());
    return 1;
  }
  ami::ClientOptions plain;
  ami::ClientOptions md5;
  md5.auth = ami::Auth::kMd5;
  ami::ClientOptions tls;
  tls.tls.emplace();
  tls.tls->caFile = certs.caFile;
  ami::ClientOptions tlsMd5 = tls;
  tlsMd5.auth = ami::Auth::kMd5;
  fmt::print("login, median of {} (us): plain {:.0f}, md5 {:.0f}, tls {:.0f}, tls+md5 {:.0f}\n",
             logins, MedianLogin(plain, nullptr, logins), MedianLogin(md5, nullptr, logins),
             MedianLogin(tls, *context, logins), MedianLogin(tlsMd5, *context, logins));
  fmt::print("half-open link found lost after {:.2f} s (ping every 10 s, 3 s to answer)\n",
             HalfOpenDetection(std::chrono::seconds(10)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Measure(argc > 1 ? std::atoi(argv[1]) : 50);
  } catch (const std::exception& failure) {
    fmt::print(stderr, "ami_login_time: {}\n", failure.what());
    return 1;
  }
}
