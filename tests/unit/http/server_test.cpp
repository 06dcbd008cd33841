#include "http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/event_stream.hpp"

namespace telquist::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// How long the server under test gives a client, and how long a test waits for what the server
// must do within that: generous, for a loaded machine.
constexpr auto kTimeout = 1s;
constexpr auto kPatience = 10s;

// A client of the test's own on a plain blocking socket, each read bounded by kPatience.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) const {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Shrink() const {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Everything up to the server's close; "TIMEOUT" appended when it did not close in time.
  std::string ReadAll() const {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return all;
      if (n < 0) return all + (errno == EAGAIN ? "TIMEOUT" : "");
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // What comes until `end` has come (included), the server's close, or kPatience.
  std::string ReadUntil(std::string_view end) const {
    std::string all;
    char byte = 0;
    while (!all.ends_with(end) && ::recv(fd_, &byte, 1, 0) == 1)
      all += byte;
    return all;
  }
  std::string StatusLine() const {
    const std::string all = ReadAll();
    return all.substr(0, all.find("\r\n"));
  }

 private:
  int fd_;
  bool connected_ = false;
};

// What the streams of the tests below may hold unwritten.
constexpr std::size_t kMaxPending = 256 << 10;

// A server on its own thread answering "200 <path>", a large body for "/large", and an event
// stream for "/events" (kept in `streams`, to be driven on the server's thread).
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.maxConnections = 4;
    options.timeout = kTimeout;
    auto listening = Server::Listen(
        io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
        [this](const Request& request) {
          Response response;
          if (request.path == "/events") {
            response.contentType = "text/event-stream";
            response.body = "retry: 1000\n\n";
            response.stream = std::make_shared<EventStream>(io.get_executor(), kMaxPending);
            streams.push_back(response.stream);
            return response;
          }
          response.body =
              request.path == "/large" ? std::string(32 << 20, 'x') : std::string(request.path);
          return response;
        },
        options);
    ASSERT_TRUE(listening) << listening.error();
    server = *listening;
    port = server->LocalEndpoint().port();
    asio::co_spawn(io, server->Run(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (server) asio::post(io, [this] { server->Stop(); });
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // Runs `action` on the server's thread and waits for it.
  template <typename Action>
  auto OnServer(Action action) {
    std::packaged_task<decltype(action())()> task(std::move(action));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }
  std::size_t Connections() {
    return OnServer([this] { return server->Connections(); });
  }
  // The stream the server opened for the only client that asked, once it has.
  std::shared_ptr<EventStream> WaitForStream() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto stream = OnServer([this] { return streams.empty() ? nullptr : streams.front(); }))
        return stream;
      std::this_thread::yield();
    }
    return nullptr;
  }
  // Sends `event` on `stream` until the stream closes; false when it stays open for kPatience.
  bool SendUntilClosed(const std::shared_ptr<EventStream>& stream, const std::string& event) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (OnServer([&] { return !stream->Send("", event); })) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Waits until the server serves `count` connections; false when it does not within kPatience.
  bool WaitForConnections(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Connections() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  asio::io_context io;
  std::vector<std::shared_ptr<EventStream>> streams;  // on the server's thread only
  std::shared_ptr<Server> server;
  unsigned short port = 0;
  std::thread thread;
};

struct Hostile {
  const char* name;
  std::string send;
  // The status line answered; empty: the connection is closed without an answer.
  std::string answer;
};

TEST_F(ServerFixture, EachClientIsAnsweredOrDroppedWithinItsDeadline) {
  const std::vector<Hostile> cases = {
      {"a whole request", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"silent", "", ""},
      {"a head that never ends", "GET /metrics HTTP/1.1\r\nHost: a\r\n", ""},
      {"a head over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHead, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s,
       "HTTP/1.1 400 Bad Request"},
      {"another version", "GET / HTTP/3.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"a request with a body it never finishes",
       "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nabc", "HTTP/1.1 200 OK"},
  };
  for (const Hostile& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.Connected()) << c.name;
    client.Send(c.send);
    const std::string all = client.ReadAll();
    EXPECT_EQ(all.substr(0, all.find("\r\n")), c.answer) << c.name << ": " << all.substr(0, 200);
    EXPECT_EQ(all.find("TIMEOUT"), std::string::npos) << c.name << " was never dropped";
  }
  EXPECT_TRUE(WaitForConnections(0));
}

TEST_F(ServerFixture, AClientDribblingItsHeadIsDroppedAtTheDeadline) {
  Client client(port);
  const auto started = std::chrono::steady_clock::now();
  // One byte at a time, each well within the deadline: the whole head is what has a deadline.
  const std::string head =
      "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(200, 'x');
  std::size_t sent = 0;
  ASSERT_TRUE(WaitForConnections(1));
  while (Connections() == 1 && sent < head.size() &&
         std::chrono::steady_clock::now() - started < 20 * kTimeout) {
    client.Send(head.substr(sent++, 1));
    // The client's pace, not a wait for the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeout) / 10);
  }
  EXPECT_LT(sent, head.size()) << "never dropped";
  EXPECT_EQ(client.ReadAll(), "");
}

TEST_F(ServerFixture, BeyondTheLimitClientsAreTurnedAwayAndServedOnceSlotsFree) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(WaitForConnections(static_cast<std::size_t>(i + 1)));
  }
  Client extra(port);
  EXPECT_EQ(extra.StatusLine(), "HTTP/1.1 503 Service Unavailable");

  // The silent ones are dropped at their deadline; then a new client is served.
  for (const auto& client : silent)
    EXPECT_EQ(client->ReadAll(), "");
  ASSERT_TRUE(WaitForConnections(0));
  Client later(port);
  later.Send("GET /again HTTP/1.0\r\n\r\n");
  EXPECT_EQ(later.StatusLine(), "HTTP/1.1 200 OK");
}

TEST_F(ServerFixture, AClientThatNeverReadsItsAnswerStallsNobodyElse) {
  Client stuck(port);
  stuck.Shrink();
  stuck.Send("GET /large HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(WaitForConnections(1));
  // While the large answer sits unread, others are answered at once.
  for (int i = 0; i < 3; ++i) {
    Client other(port);
    other.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(other.StatusLine(), "HTTP/1.1 200 OK");
  }
  // And the reader that never reads is dropped at its deadline.
  EXPECT_TRUE(WaitForConnections(0));
}

TEST_F(ServerFixture, AnswerClosesTheConnectionAndSaysSo) {
  Client client(port);
  client.Send("GET /path?q=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /second HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string all = client.ReadAll();
  EXPECT_EQ(all,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n/path");
}

TEST_F(ServerFixture, AStreamGoesOnUntilItsOwnerEndsIt) {
  Client client(port);
  client.Send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto stream = WaitForStream();
  ASSERT_TRUE(stream);
  OnServer([&] {
    stream->Send("state", "{\"a\":1}\n{\"b\":2}");
    stream->Send("", "x");
    return stream->Comment("still here\nand no more");
  });
  EXPECT_EQ(client.ReadUntil("here\n\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Accel-Buffering: no\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nretry: 1000\n\n"
            "event: state\ndata: {\"a\":1}\ndata: {\"b\":2}\n\ndata: x\n\n: still here\n\n");
  // Quiet for longer than a write may take: the stream stays open all the same.
  std::this_thread::sleep_for(2 * kTimeout);
  OnServer([&] { return stream->Send("", "later"); });
  EXPECT_EQ(client.ReadUntil("later\n\n"), "data: later\n\n");
  EXPECT_EQ(Connections(), 1u);
  OnServer([&] { stream->Close(); });
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_TRUE(WaitForConnections(0));
}

TEST_F(ServerFixture, AStreamIsDroppedWhenItsClientFallsBehindOrLeaves) {
  // One that never reads: what waits unwritten passes the bound, or a write its deadline.
  {
    Client stuck(port);
    stuck.Shrink();
    stuck.Send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto stream = WaitForStream();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(SendUntilClosed(stream, std::string(16 << 10, 'x')));
    EXPECT_TRUE(WaitForConnections(0));
    OnServer([this] { streams.clear(); });
  }
  // One that left: found out at the next events.
  std::shared_ptr<EventStream> stream;
  {
    Client gone(port);
    gone.Send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
    stream = WaitForStream();
    ASSERT_TRUE(stream);
  }
  EXPECT_TRUE(SendUntilClosed(stream, "x"));
  EXPECT_TRUE(WaitForConnections(0));
}

TEST(Server, ListenFailureIsAValue) {
  asio::io_context io;
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto first = Server::Listen(io.get_executor(), any, [](const Request&) { return Response{}; });
  ASSERT_TRUE(first);
  auto second = Server::Listen(io.get_executor(), (*first)->LocalEndpoint(),
                               [](const Request&) { return Response{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
  EXPECT_EQ(ServerOptions{}.maxConnections, 16u);
  EXPECT_EQ(ServerOptions{}.timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace telquist::http
