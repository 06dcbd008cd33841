// The connection's handshake against a scripted peer speaking AMQP bytes, for what a real broker
// will not do on request: offer no PLAIN, fall silent, send odd Tune values, break a frame.
#include "amqp/connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "amqp/field_table.hpp"
#include "bytes.hpp"

namespace telquist::amqp {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Bytes;
// Completes an operation with a tuple of error code and result instead of throwing, so a peer that
// loses its client carries on to the end of its script.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The channel is fixed at 0; a case that needs another channel spells out its bytes.
Bytes Frame(int type, const Bytes& payload) {
  return Bytes{type, 0, 0}.Sized(payload).Add({0xCE});
}

Bytes Start(std::string_view mechanisms) {
  return Frame(1, Bytes{0, 10, 0, 10, 0, 9}
                      .Sized(Bytes{})
                      .Sized(Bytes{}.Add(mechanisms))
                      .Sized(Bytes{}.Add("en_US")));
}

// Big-endian fields: a frameMax of 4096 is sent as 0, 0, 0x10, 0.
Bytes Tune(int channelMax, std::uint32_t frameMax, int heartbeat) {
  return Frame(1, Bytes{0, 10, 0, 30, channelMax >> 8, channelMax & 0xFF, int(frameMax >> 24),
                        int((frameMax >> 16) & 0xFF), int((frameMax >> 8) & 0xFF),
                        int(frameMax & 0xFF), heartbeat >> 8, heartbeat & 0xFF});
}

// What is sent is built in named locals first (g++ 12 temporaries: see CONTRIBUTING.md).
// A peer on a loopback port; `script` runs on its accepted socket.
class ScriptedPeer {
 public:
  // Port 0 lets the system pick a free one. The acceptor already listens when the constructor
  // returns, so Port() is valid and a client can connect before Serve has run.
  explicit ScriptedPeer(asio::io_context& io) : acceptor_(io, tcp::endpoint(tcp::v4(), 0)) {}

  int Port() const { return acceptor_.local_endpoint().port(); }

  // Serves one connection. The script is taken by value so that it, and whatever it captured,
  // lives in this coroutine for as long as the script's own coroutine runs.
  asio::awaitable<void> Serve(std::function<asio::awaitable<void>(tcp::socket&)> script) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) co_return;
    // The eight bytes of the protocol header carry no frame, so they are consumed here; otherwise
    // the script's first ReadFrame would take them for a frame header.
    std::uint8_t header[8];
    co_await asio::async_read(socket, asio::buffer(header), kAsTuple);
    // When the script returns, the socket goes out of scope and closes. A script drops the link by
    // ending, and keeps it up by waiting in a read.
    co_await script(socket);
  }

  // The payload of the next frame the client sends.
  static asio::awaitable<std::string> ReadFrame(tcp::socket& socket) {
    std::uint8_t header[7];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kAsTuple);
    // An empty string means the client closed before another frame began, which is how scripts
    // wait for it to hang up.
    if (ec) co_return std::string();
    // Bytes 3 to 6 are the big-endian length; the type and channel before them are not passed on.
    // The length leaves out the end octet, so one more byte is read and then removed: a length of
    // 12 reads 13 bytes and returns 12.
    const std::size_t size =
        (std::size_t{header[3]} << 24) | (header[4] << 16) | (header[5] << 8) | header[6];
    std::string payload(size + 1, '\0');
    co_await asio::async_read(socket, asio::buffer(payload), kAsTuple);
    payload.pop_back();
    co_return payload;
  }

  static asio::awaitable<void> Send(tcp::socket& socket, const Bytes& bytes) {
    // The buffer only refers to the bytes, so they are held in a local that lives until the write
    // has completed.
    const std::string text = bytes.Text();
    co_await asio::async_write(socket, asio::buffer(text), kAsTuple);
  }

 private:
  tcp::acceptor acceptor_;
};

// The broker's side of a handshake that succeeds: start, tune (frame-max 128 KiB), open-ok.
asio::awaitable<void> AcceptHandshake(tcp::socket& socket) {
  const Bytes start = Start("PLAIN");
  co_await ScriptedPeer::Send(socket, start);
  // Each read waits for the client's answer before the next step. The answer to tune is two
  // frames, so it takes two reads before open-ok may be sent.
  co_await ScriptedPeer::ReadFrame(socket);  // start-ok
  const Bytes tune = Tune(0, 131072, 60);
  co_await ScriptedPeer::Send(socket, tune);
  co_await ScriptedPeer::ReadFrame(socket);  // tune-ok
  co_await ScriptedPeer::ReadFrame(socket);  // open
  const Bytes openOk = Frame(1, Bytes{0, 10, 0, 41, 0});
  co_await ScriptedPeer::Send(socket, openOk);
}

// A failed Open fills `openError`; a connection that opened and then ended fills `notice`. If
// neither happens before the time limit, both stay empty and the tests' has_value checks fail.
struct Outcome {
  std::optional<Error> openError;
  std::optional<CloseNotice> notice;
};

// Connects to a peer that runs `script`, with a short handshake deadline.
Outcome Handshake(std::function<asio::awaitable<void>(tcp::socket&)> script) {
  asio::io_context io;
  ScriptedPeer peer(io);
  Outcome outcome;
  const Uri uri{"amqp", "127.0.0.1", peer.Port(), "guest", "secret", "/"};
  ConnectOptions options;
  options.handshakeTimeout = 300ms;
  // The handler discards an exception, so a coroutine that throws shows up only as a result that
  // was not filled in.
  asio::co_spawn(io, peer.Serve(std::move(script)), [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connection = co_await Connection::Open(uri, options);
        if (!connection) {
          outcome.openError = connection.error();
          co_return;
        }
        // Open succeeded, so the test is about how the connection ends later; the notice arrives
        // when it does.
        outcome.notice = co_await (*connection)->WaitClosed();
      },
      [](std::exception_ptr) {});
  // Returns as soon as both coroutines are finished and no work is left. The ten seconds only keep
  // a hanging test from blocking the run.
  io.run_for(10s);
  return outcome;
}

TEST(ConnectionHandshake, NeedsPlain) {
  const Outcome outcome = Handshake([](tcp::socket& socket) -> asio::awaitable<void> {
    // "AMQPLAIN" ends in the letters PLAIN, so a search for the substring would wrongly accept
    // this list.
    const Bytes bytes1 = Start("AMQPLAIN EXTERNAL");
    co_await ScriptedPeer::Send(socket, bytes1);
    // Holds the socket open until the client leaves, so the error comes from the mechanism list
    // and not from a dropped link.
    co_await ScriptedPeer::ReadFrame(socket);
  });
  ASSERT_TRUE(outcome.openError.has_value());
  EXPECT_EQ(outcome.openError->text, "SASL could not negotiate a shared mechanism");
}

TEST(ConnectionHandshake, SilentPeerMissesTheDeadline) {
  const Outcome outcome = Handshake([](tcp::socket& socket) -> asio::awaitable<void> {
    // The peer sends no start, so nothing but the 300 ms handshake timeout can end the attempt.
    co_await ScriptedPeer::ReadFrame(socket);  // waits until the client gives up
  });
  ASSERT_TRUE(outcome.openError.has_value());
  EXPECT_EQ(outcome.openError->text, "AMQP handshake timed out");
}

TEST(ConnectionHandshake, DroppedDuringLoginIsARefusedLogin) {
  std::string startOk;
  const Outcome outcome = Handshake([&](tcp::socket& socket) -> asio::awaitable<void> {
    const Bytes bytes2 = Start("AMQPLAIN PLAIN");
    co_await ScriptedPeer::Send(socket, bytes2);
    // The script ends right after start-ok, which closes the socket while the client waits for
    // tune. That is reported as a refused login, not as a lost connection.
    startOk = co_await ScriptedPeer::ReadFrame(socket);
  });
  ASSERT_TRUE(outcome.openError.has_value());
  EXPECT_EQ(outcome.openError->code, 403);
  EXPECT_EQ(outcome.openError->text,
            R"(Exception (403) Reason: "username or password not allowed")");

  // Start-Ok: client properties, PLAIN, "\0user\0password", en_US.
  Reader in(test::AsBytes(startOk));
  std::uint16_t classId = 0, methodId = 0;
  FieldTable properties;
  std::string mechanism, response, locale;
  ASSERT_TRUE(in.Short(classId) && in.Short(methodId) && ReadFieldTable(in, properties) &&
              in.ShortString(mechanism) && in.LongString(response) && in.ShortString(locale));
  EXPECT_EQ(classId, 10);
  EXPECT_EQ(methodId, 11);
  EXPECT_EQ(mechanism, "PLAIN");
  // Thirteen bytes: two zeros, five for "guest" and six for "secret". The length is explicit
  // because the literal begins with a zero byte.
  EXPECT_EQ(response, std::string("\0guest\0secret", 13));
  EXPECT_EQ(locale, "en_US");
  EXPECT_EQ(properties.at("product"), FieldValue(std::string(kClientProduct)));
  EXPECT_EQ(properties.at("version"), FieldValue(std::string(kClientVersion)));
  EXPECT_EQ(properties.at("capabilities"),
            FieldValue(FieldTable{{"connection.blocked", true}, {"consumer_cancel_notify", true}}));
}

TEST(ConnectionHandshake, TuneOkFollowsTheRules) {
  struct Case {
    int channelMax;
    std::uint32_t frameMax;
    int heartbeat;
    Bytes tuneOk;
  };
  // A channel-max of 0 becomes 2047 (0x07, 0xFF), while 100 and 65535 are returned as offered. The
  // frame-max is echoed, even 0. A heartbeat of 0 or 60 becomes 10, and 5 stays 5.
  const Case cases[] = {
      {0, 131072, 0, Bytes{0, 10, 0, 31, 0x07, 0xFF, 0, 2, 0, 0, 0, 10}},  // 2047; 10 s
      {100, 4096, 5, Bytes{0, 10, 0, 31, 0, 100, 0, 0, 0x10, 0, 0, 5}},    // the server's smaller
      {65535, 0, 60, Bytes{0, 10, 0, 31, 0xFF, 0xFF, 0, 0, 0, 0, 0, 10}},  // never above 10 s
  };
  for (const Case& c : cases) {
    std::string tuneOk, open;
    const Outcome outcome = Handshake([&](tcp::socket& socket) -> asio::awaitable<void> {
      const Bytes bytes3 = Start("PLAIN");
      co_await ScriptedPeer::Send(socket, bytes3);
      co_await ScriptedPeer::ReadFrame(socket);
      const Bytes bytes4 = Tune(c.channelMax, c.frameMax, c.heartbeat);
      co_await ScriptedPeer::Send(socket, bytes4);
      // Both answers are read before the script ends, so the drop falls after open and is taken
      // for a refused vhost.
      tuneOk = co_await ScriptedPeer::ReadFrame(socket);
      open = co_await ScriptedPeer::ReadFrame(socket);
    });
    EXPECT_EQ(tuneOk, c.tuneOk.Text()) << c.channelMax;
    EXPECT_EQ(open, (Bytes{0, 10, 0, 40, 1, '/', 0, 0}.Text()));
    // Dropped after Open: the vhost was refused.
    ASSERT_TRUE(outcome.openError.has_value());
    EXPECT_EQ(outcome.openError->text, R"(Exception (403) Reason: "no access to this vhost")");
  }
}

TEST(ConnectionHandshake, BrokenFrameAfterOpenIsAFrameError) {
  const Outcome outcome = Handshake([](tcp::socket& socket) -> asio::awaitable<void> {
    co_await AcceptHandshake(socket);
    // A heartbeat frame, type 8 on channel 0 with length 0, that is correct but for its last byte:
    // 0xCD stands where 0xCE belongs.
    const Bytes bytes8 = Bytes{8, 0, 0, 0, 0, 0, 0, 0xCD};
    co_await ScriptedPeer::Send(socket, bytes8);
    co_await ScriptedPeer::ReadFrame(socket);  // until the client hangs up
  });
  // The text after << is evaluated only when the assertion fails, which is when openError holds a
  // value, so the dereference does not touch an empty optional.
  ASSERT_FALSE(outcome.openError.has_value()) << outcome.openError->text;
  ASSERT_TRUE(outcome.notice.has_value());
  ASSERT_TRUE(outcome.notice->error.has_value());
  EXPECT_EQ(outcome.notice->error->code, 501);
  EXPECT_EQ(outcome.notice->error->text,
            R"(Exception (501) Reason: "frame does not end with 0xCE")");
}

// A protocol fault the client finds after the handshake is told to the broker as connection.close
// with its code before the socket goes.
TEST(ConnectionProtocolFault, IsClosedWithItsCodeBeforeTheSocketDrops) {
  struct Case {
    const char* name;
    Bytes fault;
    int code;
    std::string text;
  };
  // The first two rows are written out byte by byte because Frame can produce neither a wrong end
  // octet nor a channel other than 0. The others are well-formed frames whose content does not
  // belong on channel 0.
  const Case cases[] = {
      {"frame end", Bytes{8, 0, 0, 0, 0, 0, 0, 0xCD}, 501, "frame does not end with 0xCE"},
      {"heartbeat on a channel", Bytes{8, 0, 1, 0, 0, 0, 0, 0xCE}, 501,
       "heartbeat frame on a channel"},
      {"content on channel 0", Frame(3, Bytes{}.Add("x")), 505, "content frame on channel 0"},
      {"channel method on channel 0", Frame(1, Bytes{0, 60, 0, 80, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 503,
       "unexpected method on channel 0"},
  };
  for (const Case& c : cases) {
    std::string close;
    const Outcome outcome = Handshake([&](tcp::socket& socket) -> asio::awaitable<void> {
      co_await AcceptHandshake(socket);
      co_await ScriptedPeer::Send(socket, c.fault);
      // The first frame after the fault has to be the close; if the client dropped the socket
      // without it, this would be empty and the comparison below would fail.
      close = co_await ScriptedPeer::ReadFrame(socket);
    });
    ASSERT_TRUE(outcome.notice.has_value()) << c.name;
    ASSERT_TRUE(outcome.notice->error.has_value()) << c.name;
    EXPECT_EQ(*outcome.notice->error, AmqpError(c.code, c.text)) << c.name;
    // The reply text is the whole wrapped message, such as Exception (501) Reason: "frame does not
    // end with 0xCE", and its length goes into one byte. The code 501 is sent as 1, 245.
    const std::string reply = AmqpError(c.code, c.text).text;
    const Bytes expected =
        Bytes{0, 10, 0, 50, c.code >> 8, c.code & 0xFF, static_cast<int>(reply.size())}
            .Add(reply)
            .Add({0, 0, 0, 0});
    EXPECT_EQ(close, expected.Text()) << c.name;
  }
}

// Close waits for close-ok within its timeout; a peer that never answers (a broker that stopped
// reading) still ends the connection cleanly, with the socket closed.
TEST(ConnectionClose, WaitsForCloseOkWithinItsTimeout) {
  struct Case {
    const char* name;
    bool answer;
    std::optional<Error> result;
  };
  const Case cases[] = {
      {"answered", true, std::nullopt},
      {"unanswered", false, LocalError("no connection.close-ok from the broker within 200 ms")},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedPeer peer(io);
    const Uri uri{"amqp", "127.0.0.1", peer.Port(), "guest", "secret", "/"};
    ConnectOptions options;
    options.closeTimeout = 200ms;
    std::string close;
    bool peerSawEnd = false;
    // The outer optional tells whether Close returned at all, the inner one whether it reported an
    // error. A single level could not tell a clean close from one that hung.
    std::optional<std::optional<Error>> result;
    std::optional<CloseNotice> notice;
    const auto script = [&](tcp::socket& socket) -> asio::awaitable<void> {
      co_await AcceptHandshake(socket);
      close = co_await ScriptedPeer::ReadFrame(socket);
      if (c.answer) {
        const Bytes closeOk = Frame(1, Bytes{0, 10, 0, 51});
        co_await ScriptedPeer::Send(socket, closeOk);
      }
      std::uint8_t rest[64];
      // Waits for the client to close its side, with or without an answer from the peer. Only an
      // orderly end of stream counts; a reset would give another error code.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(rest), kAsTuple);
      peerSawEnd = ec == asio::error::eof;
    };
    asio::co_spawn(io, peer.Serve(script), [](std::exception_ptr) {});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto connection = co_await Connection::Open(uri, options);
          if (!connection) co_return;
          result = co_await (*connection)->Close();
          // WaitClosed is asked after Close has returned and must still deliver the notice.
          notice = co_await (*connection)->WaitClosed();
        },
        [](std::exception_ptr) {});
    io.run_for(10s);
    // Code 200 is sent as 0, 200, and 7 is the length of the text that follows.
    EXPECT_EQ(close, (Bytes{0, 10, 0, 50, 0, 200, 7}.Add("kthxbai").Add({0, 0, 0, 0}).Text()))
        << c.name;
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.result) << c.name;
    ASSERT_TRUE(notice.has_value()) << c.name;
    // A missing close-ok is reported only by Close; the notice carries no error in either case.
    EXPECT_EQ(notice->error, std::nullopt) << c.name;
    EXPECT_TRUE(peerSawEnd) << c.name;
  }
}

}  // namespace
}  // namespace telquist::amqp
