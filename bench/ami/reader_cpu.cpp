// CPU of the AMI client's reading side per message: the recorded 200-call load, sent over
// loopback by a thread of its own to a real Client whose handlers are the service's four, split
// into the messages no handler reads and the ones that are read. Measures the client thread's
// CPU time (CLOCK_THREAD_CPUTIME_ID) and heap allocations, not the wall clock, so a busy machine
// changes the figures little.
//
//   ami_reader_cpu [REPEAT]     (the load, REPEAT times per kind; default 5)
#include <pthread.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "allocation_counter.hpp"
#include "ami/client.hpp"
#include "ami/parser.hpp"
#include "support/read_file.hpp"

namespace {

using telquist::ami::Client;
using telquist::ami::ClientOptions;
using telquist::ami::Message;
using telquist::ami::Parser;
using telquist::testing::ReadFile;

const std::set<std::string, std::less<>> kRead = {"DeviceStateChange", "DialBegin", "Hangup",
                                                  "BridgeEnter"};

struct Load {
  std::string ignored;  // messages that no handler reads, as sent
  std::string read;     // messages that a handler reads
  std::size_t ignoredCount = 0;
  std::size_t readCount = 0;
};

// Splits the capture at its empty lines; the messages keep their bytes.
Load Split(const std::string& capture) {
  Load load;
  std::size_t at = capture.find("\r\n\r\n");  // past the login exchange's greeting and reply
  at = capture.find("Event:", at);
  while (at < capture.size()) {
    const std::size_t end = capture.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    const std::string block = capture.substr(at, end + 4 - at);
    Parser parser;
    parser.Feed(block);
    Message message;
    if (parser.Next(message) == Parser::Result::kMessage) {
      const auto event = message.find("Event");
      const bool read = event != message.end() && kRead.contains(event->second);
      (read ? load.read : load.ignored) += block;
      ++(read ? load.readCount : load.ignoredCount);
    }
    at = end + 4;
  }
  return load;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A PBX of one session: greeting, accepts any login, sends `bytes` `repeat` times, hangs up.
void Serve(asio::ip::tcp::acceptor& acceptor, const std::string& bytes, int repeat) {
  asio::ip::tcp::socket socket = acceptor.accept();
  asio::write(socket, asio::buffer(std::string_view("Asterisk Call Manager/11.0.0\r\n")));
  asio::streambuf login;
  asio::read_until(socket, login, "\r\n\r\n");
  asio::write(socket, asio::buffer(std::string_view(
                          "Response: Success\r\nMessage: Authentication accepted\r\n\r\n")));
  for (int i = 0; i < repeat; ++i)
    asio::write(socket, asio::buffer(bytes));
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  asio::error_code ignored;
  std::array<char, 256> drain{};
  while (!ignored)
    socket.read_some(asio::buffer(drain), ignored);
}

struct Figures {
  double cpuSeconds = 0;
  std::size_t allocations = 0;
  std::size_t handled = 0;
};

// Runs one client against the bytes; the clock runs from the login to the last message handled
// after the PBX hung up.
Figures Measure(const std::string& bytes, int repeat, std::size_t expectHandled) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread pbx([&] { Serve(acceptor, bytes, repeat); });

  ClientOptions options;
  options.port = std::to_string(acceptor.local_endpoint().port());
  options.username = "bench";
  options.reconnectInterval = std::chrono::hours(1);
  const auto client = Client::Create(io.get_executor(), options);
  Figures figures;
  double cpuStart = 0;
  std::size_t allocStart = 0;
  bool hungUp = false;
  const auto finish = [&] {
    if (!hungUp || figures.handled < expectHandled) return;
    figures.cpuSeconds = ThreadCpuSeconds() - cpuStart;
    figures.allocations = AllocationCount() - allocStart;
    client->Stop();
    io.stop();
  };
  for (const auto& name : kRead) {
    (void)client->AddEventHandler(name, [&](const Message&) -> asio::awaitable<void> {
      ++figures.handled;
      finish();
      co_return;
    });
  }
  client->AddConnectHook([&](std::string) -> asio::awaitable<void> {
    cpuStart = ThreadCpuSeconds();
    allocStart = AllocationCount();
    co_return;
  });
  client->AddErrorHook([&](const std::string& reason) {
    if (reason.starts_with("AMI TCP ERROR")) {
      hungUp = true;
      finish();
    }
  });
  client->Connect();
  io.run();
  pbx.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::stoi(argv[1]) : 5;
  const Load load = Split(ReadFile(TELQUIST_BENCH_LOAD_CAPTURE));
  std::printf("load: %zu messages no handler reads, %zu read; each sent %d times\n",
              load.ignoredCount, load.readCount, repeat);
  const auto report = [&](const char* kind, const std::string& bytes, std::size_t count,
                          std::size_t handled) {
    const Figures f = Measure(bytes, repeat, handled * static_cast<std::size_t>(repeat));
    const double n = static_cast<double>(count) * repeat;
    std::printf("%s: %.3f us CPU per message, %.2f allocations per message\n", kind,
                f.cpuSeconds / n * 1e6, static_cast<double>(f.allocations) / n);
  };
  report("ignored", load.ignored, load.ignoredCount, 0);
  report("read", load.read, load.readCount, load.readCount);
  return 0;
}
