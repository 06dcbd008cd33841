/*
 * Drives the AMQP client against a live RabbitMQ broker that environment variables name:
 * connecting, TLS, refusals, declaring, publishing, confirmations and closing. Each test body is a
 * coroutine that RunTest runs on its own io_context; it opens connections, then channels on them,
 * and checks both the direct results and the notices that follow a close. The fixture skips its
 * tests when no broker is configured, and tests that need TLS, rabbitmqctl or a short heartbeat
 * skip themselves. Some tests change the whole broker, so it should not be shared with other work.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/uri.hpp"
#include "support/broker_ctl.hpp"
#include "support/env.hpp"
#include "support/run_async.hpp"
#include "support/with_deadline.hpp"

namespace telquist::amqp {
namespace {

using namespace std::chrono_literals;
using ConnectionPtr = std::shared_ptr<Connection>;
using ChannelPtr = std::shared_ptr<Channel>;
using telquist::testing::Env;
using telquist::testing::WithDeadline;
// Named, not a temporary (g++ 12 temporaries: see CONTRIBUTING.md).
const BasicProperties kNoProperties;

// A name no other test (or earlier run) uses.
std::string UniqueName(const std::string& what) {
  // The clock ticks tell one run from another and the counter tells apart two calls within the
  // same tick. The first call of a run, with "q" in a test T, gives amqp-it.T.q.<ticks>.0.
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "amqp-it." + std::string(info->name()) + "." + what + "." +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "." +
         std::to_string(counter++);
}

// Runs `body` on a fresh io_context; the test fails if it has not finished by the deadline.
void RunTest(std::function<asio::awaitable<void>()> body, std::chrono::seconds deadline = 60s) {
  // Local to the test: whatever is still pending on it when the body ends is destroyed here and
  // cannot run into the next test.
  asio::io_context io;
  telquist::testing::RunAsync(io, std::move(body), {}, deadline);
}

// Holds the broker's address and the two opening steps that the tests share. Connect and
// OpenChannel record a failure and then return null, because a coroutine cannot use the ASSERT
// macros' plain return; the caller decides whether to go on.
class AmqpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = Env("TELQUIST_AMQP_URL");
    // A skip in SetUp also keeps the test body from running, so no body sees a default `uri_`.
    if (url_.empty())
      GTEST_SKIP() << "TELQUIST_AMQP_URL is not set: no broker (scripts/test starts one)";
    uri_ = *ParseUri(url_);
  }

  asio::awaitable<ConnectionPtr> Connect() {
    auto connection = co_await Connection::Open(uri_);
    // The streamed text is evaluated only when the check fails, so `error()` is not read on a
    // connection that opened.
    EXPECT_TRUE(connection.has_value()) << connection.error().text;
    co_return connection.value_or(nullptr);
  }

  // Takes the pointer by reference, so await it at once: the caller's pointer must live until the
  // coroutine completes.
  static asio::awaitable<ChannelPtr> OpenChannel(const ConnectionPtr& connection) {
    auto channel = co_await connection->OpenChannel();
    EXPECT_TRUE(channel.has_value()) << channel.error().text;
    co_return channel.value_or(nullptr);
  }

  std::string url_;
  Uri uri_;
};

// An orderly close has to look the same from every side: Close, the connection's notice and the
// channel's notice all come without an error, and the channel is closed along with its connection.
TEST_F(AmqpClient, ConnectsNegotiatesAndClosesCleanly) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect();
    if (!connection) co_return;
    const int brokerHeartbeat = std::atoi(Env("TELQUIST_BROKER_HEARTBEAT").c_str());
    // Expects the smaller of the broker's interval and 10, where zero or less counts as no wish of
    // the broker's: 2 gives 2, 60 gives 10 and 0 gives 10.
    EXPECT_EQ(connection->Tuned().heartbeat,
              brokerHeartbeat > 0 && brokerHeartbeat < 10 ? brokerHeartbeat : 10);
    EXPECT_EQ(connection->Tuned().channelMax, 2047);  // RabbitMQ's own limit
    // 128 KiB, RabbitMQ's default limit. A broker configured with a lower one fails this line.
    EXPECT_EQ(connection->Tuned().frameMax, 131072u);

    auto channel = co_await OpenChannel(connection);
    EXPECT_EQ(co_await connection->Close(), std::nullopt);
    // Asked only after the close is complete: WaitClosed must still answer then, not wait for an
    // event that has passed.
    const CloseNotice notice = co_await connection->WaitClosed();
    EXPECT_EQ(notice.error, std::nullopt);
    EXPECT_TRUE(channel->IsClosed());
    EXPECT_EQ((co_await channel->WaitClosed()).error, std::nullopt);
    // Once closed, every call answers with an error instead of waiting.
    auto again = co_await connection->OpenChannel();
    CO_ASSERT_TRUE(!(again.has_value()));
    EXPECT_EQ(again.error().text, R"(Exception (504) Reason: "connection is closed")");
    // Ack returns an optional error, so a value here means that the call was refused, the opposite
    // of `has_value` on the expected results above.
    EXPECT_TRUE(channel->Ack(1).has_value());
  });
}

// Starts from a connection that works and then varies one thing at a time: the authority, the
// port, the host. Because the first step has passed, a later refusal can be put down to what was
// changed.
TEST_F(AmqpClient, ConnectsOverTlsAndRefusesAnUnknownAuthority) {
  const std::string tlsUrl = Env("TELQUIST_AMQPS_URL");
  if (tlsUrl.empty()) GTEST_SKIP() << "TELQUIST_AMQPS_URL is not set";
  RunTest([&]() -> asio::awaitable<void> {
    const Uri uri = *ParseUri(tlsUrl);
    ConnectOptions trusted;
    trusted.caFile = Env("TELQUIST_TEST_CA");
    auto connection = co_await Connection::Open(uri, trusted);
    CO_ASSERT_TRUE(connection.has_value(), connection.error().text);
    auto channel = co_await OpenChannel(*connection);
    CO_ASSERT_TRUE(channel);
    const std::string queue = UniqueName("q");
    // A declare makes a full round trip over TLS, which shows more than a finished handshake. The
    // exclusive queue goes away with its connection and needs no delete.
    QueueDeclareOptions options;
    options.exclusive = true;
    auto declared = co_await channel->QueueDeclare(queue, options);
    EXPECT_TRUE(declared.has_value());
    EXPECT_EQ(co_await (*connection)->Close(), std::nullopt);

    ConnectOptions untrusted;
    untrusted.caFile = Env("TELQUIST_TEST_OTHER_CA");
    auto refused = co_await Connection::Open(uri, untrusted);
    CO_ASSERT_TRUE(!(refused.has_value()));
    EXPECT_NE(refused.error().text.find("TLS handshake failed"), std::string::npos)
        << refused.error().text;

    // amqps:// to the plain AMQP port: the broker answers in plain text.
    Uri plainPort = uri;
    // SetUp has already skipped the test if this variable is empty, so there is a URL to take the
    // port from.
    plainPort.port = ParseUri(Env("TELQUIST_AMQP_URL"))->port;
    auto plain = co_await Connection::Open(plainPort, trusted);
    CO_ASSERT_TRUE(!plain.has_value());
    // OpenSSL's reason as the system gives it ("wrong version number (SSL routines)"), the hint
    // after it.
    const std::string prefix =
        "TLS handshake failed with localhost:" + std::to_string(plainPort.port) + ": ";
    const std::string hint =
        "; the port may not speak TLS: amqps:// wants the broker's TLS port, often 5671";
    // Start and end are checked apart, which leaves the rest of OpenSSL's reason free to differ
    // between systems.
    EXPECT_TRUE(plain.error().text.starts_with(prefix + "wrong version number"))
        << plain.error().text;
    EXPECT_TRUE(plain.error().text.ends_with(hint)) << plain.error().text;

    // The certificate names localhost and 127.0.0.1: the address passes the check, another name
    // for the same address does not.
    Uri byAddress = uri;
    byAddress.host = "127.0.0.1";
    auto addressed = co_await Connection::Open(byAddress, trusted);
    CO_ASSERT_TRUE(addressed.has_value(), addressed.error().text);
    EXPECT_EQ(co_await (*addressed)->Close(), std::nullopt);
    const std::string otherName = Env("TELQUIST_TEST_OTHER_NAME");
    // Optional step: without a second name for the address, the test ends here and still passes.
    if (!otherName.empty()) {
      Uri byOtherName = uri;
      byOtherName.host = otherName;
      auto mismatch = co_await Connection::Open(byOtherName, trusted);
      CO_ASSERT_TRUE(!mismatch.has_value());
      EXPECT_NE(mismatch.error().text.find("TLS handshake failed"), std::string::npos)
          << mismatch.error().text;
    }
  });
}

// A site's own CA, a client certificate and a server name of its choosing: the broker verifies
// the certificate the client shows; a wrong CA, a certificate the broker does not trust, a name
// the broker's certificate does not carry and a key that is not there each fail with the reason.
TEST_F(AmqpClient, ClientCertificateAndServerNameForAPrivateCa) {
  const std::string tlsUrl = Env("TELQUIST_AMQPS_URL");
  const std::string clientCert = Env("TELQUIST_TEST_CLIENT_CERT");
  if (tlsUrl.empty() || clientCert.empty()) {
    GTEST_SKIP() << "TELQUIST_AMQPS_URL or TELQUIST_TEST_CLIENT_CERT is not set";
  }
  RunTest([&]() -> asio::awaitable<void> {
    // By address, named by the server-name setting.
    Uri uri = *ParseUri(tlsUrl);
    // The address is what gets dialled and what the errors show, while `serverName` below is the
    // name that the certificate is checked against.
    uri.host = "127.0.0.1";
    const std::string where = "TLS handshake failed with 127.0.0.1:" + std::to_string(uri.port);
    // The complete set that works. Each case further down copies it and spoils one part, so the
    // part spoiled is what makes the connection fail.
    ConnectOptions site;
    site.caFile = Env("TELQUIST_TEST_CA");
    site.certFile = clientCert;
    site.keyFile = Env("TELQUIST_TEST_CLIENT_KEY");
    site.serverName = "localhost";
    auto connection = co_await Connection::Open(uri, site);
    CO_ASSERT_TRUE(connection.has_value(), connection.error().text);
    auto channel = co_await OpenChannel(*connection);
    CO_ASSERT_TRUE(channel);
    const std::string ctl = Env("TELQUIST_RABBITMQCTL");
    if (!ctl.empty()) {
      // Named, not a temporary of the awaited call (g++ 12 temporaries: see CONTRIBUTING.md).
      const std::string command =
          ctl + " -q list_connections peer_cert_subject | grep -q 'CN=telquist client'";
      // The pipeline's status is that of grep, which is 0 when the subject is listed. The
      // connection must still be open at this point, or the broker would have nothing to list.
      const int shown = co_await telquist::testing::RunCommand(command);
      EXPECT_EQ(shown, 0) << "the broker saw the client certificate";
    }
    EXPECT_EQ(co_await (*connection)->Close(), std::nullopt);

    struct Case {
      const char* name;
      ConnectOptions options;
      // Either text may be left empty, which any error satisfies: the case then asks only that
      // Open fails.
      std::string starts;    // the error's start
      std::string contains;  // and a reason in it
    };
    ConnectOptions wrongCa = site;
    wrongCa.caFile = Env("TELQUIST_TEST_OTHER_CA");
    ConnectOptions wrongName = site;
    wrongName.serverName = "broker.elsewhere.example";
    ConnectOptions untrustedClient = site;
    // Certificate and key change together. A pair that does not match would be turned down by
    // OpenSSL on this side and would never put the broker's judgement to the test.
    untrustedClient.certFile = Env("TELQUIST_TEST_OTHER_CLIENT_CERT");
    untrustedClient.keyFile = Env("TELQUIST_TEST_OTHER_CLIENT_KEY");
    ConnectOptions noKey = site;
    noKey.keyFile = site.keyFile + ".missing";
    const Case cases[] = {
        {"wrong CA", wrongCa, where + ": certificate verify failed", ""},
        {"wrong name", wrongName, where + ": certificate verify failed",
         "(expected server name broker.elsewhere.example)"},
        // TLS 1.3 ends the client's handshake before the broker has judged its certificate:
        // the refusal comes as the link dropped at the first write, its alert unread.
        {"client certificate of another CA", untrustedClient, "", ""},
        {"client key missing", noKey,
         "TLS setup failed: cannot load the client key " + noKey.keyFile + ": ", ""},
    };
    for (const Case& c : cases) {
      auto refused = co_await Connection::Open(uri, c.options);
      if (refused.has_value()) {
        // ADD_FAILURE records without stopping, so the remaining cases still run. The `continue`
        // is needed because a connection that opened has no error to read below.
        ADD_FAILURE() << c.name << ": connected";
        (void)co_await (*refused)->Close();
        continue;
      }
      const std::string& text = refused.error().text;
      EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
      EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
    }
  });
}

// Wrong password and wrong vhost are the broker's refusals and carry its code; the dead port fails
// before any broker is reached, so no code is expected there.
TEST_F(AmqpClient, RefusalsAre403WithoutThePassword) {
  RunTest([&]() -> asio::awaitable<void> {
    Uri wrongPassword = uri_;
    wrongPassword.password = "not-the-password-x9";
    auto refused = co_await Connection::Open(wrongPassword);
    CO_ASSERT_TRUE(!(refused.has_value()));
    EXPECT_EQ(refused.error().code, 403);
    EXPECT_EQ(refused.error().text,
              R"(Exception (403) Reason: "username or password not allowed")");

    Uri wrongVhost = uri_;
    wrongVhost.vhost = UniqueName("vhost");
    refused = co_await Connection::Open(wrongVhost);
    CO_ASSERT_TRUE(!(refused.has_value()));
    EXPECT_EQ(refused.error().code, 403);
    EXPECT_EQ(refused.error().text, R"(Exception (403) Reason: "no access to this vhost")");

    Uri nobody = uri_;
    nobody.port = 1;  // nothing listens there
    refused = co_await Connection::Open(nobody);
    CO_ASSERT_TRUE(!(refused.has_value()));
    // The wording of a failed connect depends on the system and is not pinned. What must hold is
    // that the password, which is part of the URI handed in, does not appear in the error.
    EXPECT_EQ(refused.error().text.find(uri_.password), std::string::npos);
  });
}

// One round trip over two channels of the same connection: `consumer` declares, receives and
// settles, `publisher` sends in confirm mode. The queue is bound before anything is published,
// since a direct exchange drops a message that matches no binding and the broker would confirm it
// all the same.
TEST_F(AmqpClient, DeclareBindConsumePublishConfirmAckNack) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect();
    if (!connection) co_return;
    auto consumer = co_await OpenChannel(connection);
    auto publisher = co_await OpenChannel(connection);
    const std::string exchange = UniqueName("x");
    const std::string queue = UniqueName("q");

    EXPECT_EQ(co_await consumer->ExchangeDeclare(exchange, "direct"), std::nullopt);
    QueueDeclareOptions declare;
    // Far above the three messages sent, so the limit drops nothing; it is there to carry an
    // argument table to the broker.
    declare.arguments = {{"x-max-length", std::int32_t{100}}};
    auto declared = co_await consumer->QueueDeclare(queue, declare);
    CO_ASSERT_TRUE(declared.has_value(), declared.error().text);
    EXPECT_EQ(declared->queue, queue);
    EXPECT_EQ(co_await consumer->QueueBind(queue, exchange, "rk"), std::nullopt);
    EXPECT_EQ(co_await consumer->Qos(10), std::nullopt);
    auto stream = co_await consumer->Consume(queue, "amqp-it-consumer");
    CO_ASSERT_TRUE(stream.has_value(), stream.error().text);

    // Has to come before the first publish: the broker counts messages from the moment confirm
    // mode is on, so the sequence numbers below start at 1.
    const auto selected = co_await publisher->ConfirmSelect();
    CO_ASSERT_TRUE(!selected, selected->text);
    BasicProperties properties;
    properties.contentType = "application/json";
    properties.deliveryMode = 1;
    properties.expiration = "60000";
    // Values of different types, to show that each keeps its type on the way through the broker:
    // bytes must not come back as text, nor the time as a plain number. The explicit length 3 is
    // needed because the bytes begin with a NUL, which would otherwise end the string at once.
    properties.headers = FieldTable{{"opcode", std::string("EV_TEST")},
                                    {"raw", Bytes{std::string("\x00\x01\xff", 3)}},
                                    {"timestamp", Timestamp{1700000000}},
                                    {"count", std::int32_t{-7}},
                                    {"ok", true},
                                    {"ratio", 0.5},
                                    {"list", FieldArray{std::string("a"), std::int32_t{1}}}};
    // With a frame limit of 131072, of which 8 bytes are framing, a body frame holds 131064 bytes:
    // 300000 bytes take three frames, the last with 37872. An empty body has no body frame at all,
    // so the delivery must be complete with its header.
    const std::string bodies[] = {"first", "", std::string(300000, 'z')};  // empty; several frames
    for (std::uint64_t i = 0; i < 3; ++i) {
      auto sequence = co_await publisher->Publish(exchange, "rk", properties, bodies[i]);
      CO_ASSERT_TRUE(sequence.has_value(), sequence.error().text);
      EXPECT_EQ(*sequence, i + 1);
    }
    for (std::uint64_t i = 1; i <= 3; ++i) {
      // A broker may acknowledge several messages with one frame; the client still hands out one
      // confirmation per message, in publishing order.
      EXPECT_EQ(co_await publisher->NextConfirmation(), (Confirmation{i, true}));
    }

    for (int i = 0; i < 3; ++i) {
      auto delivery = co_await (*stream)->Receive();
      CO_ASSERT_TRUE(delivery.has_value());
      // One publishing channel and one queue keep the order, so the index of the delivery is also
      // that of its body.
      EXPECT_EQ(delivery->body, bodies[i]);
      EXPECT_EQ(delivery->headers, *properties.headers);  // 'x' stays bytes, 'T' a time
      // Headers are handed over in `delivery->headers` alone; code that looks for them in the
      // properties finds none.
      EXPECT_FALSE(delivery->properties.headers.has_value());
      EXPECT_EQ(delivery->properties.contentType, "application/json");
      EXPECT_EQ(delivery->properties.expiration, "60000");
      EXPECT_EQ(delivery->exchange, exchange);
      EXPECT_EQ(delivery->routingKey, "rk");
      EXPECT_FALSE(delivery->redelivered);
      // A delivery keeps the channel it came in on, because its tag means something only there.
      EXPECT_EQ(delivery->acknowledger, consumer);
      // Settled from this coroutine on the consumer's channel: ack, drop, requeue.
      const auto settled = i == 0   ? delivery->Ack()
                           : i == 1 ? delivery->Nack(false, false)
                                    : delivery->Nack(false, true);
      EXPECT_EQ(settled, std::nullopt);
    }
    // Of the three, only the last was requeued, so the next delivery must be that body, now marked
    // as redelivered. It is acknowledged this time to leave the queue empty for the delete.
    auto again = co_await (*stream)->Receive();
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->redelivered);
    EXPECT_EQ(again->body, bodies[2]);
    EXPECT_EQ(again->Ack(), std::nullopt);

    auto deleted = co_await publisher->QueueDelete(queue);
    CO_ASSERT_TRUE(deleted.has_value(), deleted.error().text);
    EXPECT_EQ(*deleted, 0u);  // everything was settled
    EXPECT_EQ(co_await publisher->ExchangeDelete(exchange), std::nullopt);
    // Deleting the queue cancels its consumer: the stream ends, the channel stays open.
    auto ended = co_await WithDeadline((*stream)->Receive(), 10s);
    // Two layers: an empty outer value means that the 10 s ran out, an empty inner one that the
    // stream has ended, which is what is wanted.
    CO_ASSERT_TRUE(ended.has_value(), "the stream did not end");
    EXPECT_FALSE(ended->has_value());
    EXPECT_FALSE(consumer->IsClosed());
    EXPECT_EQ(co_await consumer->Close(), std::nullopt);
    EXPECT_EQ(co_await connection->Close(), std::nullopt);
  });
}

TEST_F(AmqpClient, ServerNamedQueueAndPassiveDeclare) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect();
    if (!connection) co_return;
    auto channel = co_await OpenChannel(connection);
    QueueDeclareOptions exclusive;
    exclusive.exclusive = true;
    // The broker picks the name, and RabbitMQ's generated names begin with amq.gen-. It has to be
    // read from the result, as the next declare does.
    auto made = co_await channel->QueueDeclare("", exclusive);
    CO_ASSERT_TRUE(made.has_value(), made.error().text);
    EXPECT_TRUE(made->queue.starts_with("amq.gen-")) << made->queue;

    QueueDeclareOptions passive;
    // A passive declare creates nothing and only asks whether the queue exists. It runs on the
    // same connection because an exclusive queue is closed to others.
    passive.passive = true;
    auto found = co_await channel->QueueDeclare(made->queue, passive);
    EXPECT_TRUE(found.has_value());

    const std::string missing = UniqueName("missing");
    // In AMQP a passive declare of a missing queue is a channel error: the broker closes the
    // channel, so nothing more can be done on it and the next step opens another.
    auto absent = co_await channel->QueueDeclare(missing, passive);
    CO_ASSERT_TRUE(!(absent.has_value()));
    EXPECT_EQ(absent.error().code, 404);
    EXPECT_EQ(absent.error().text,
              "Exception (404) Reason: \"NOT_FOUND - no queue '" + missing + "' in vhost '/'\"");
    const CloseNotice notice = co_await channel->WaitClosed();
    EXPECT_EQ(notice.error, absent.error());

    // A table the broker could not be sent is refused before anything leaves.
    auto next = co_await OpenChannel(connection);
    QueueDeclareOptions tooLong;
    // One byte too long: a field name goes out with a one-byte length, which ends at 255.
    tooLong.arguments = {{std::string(256, 'k'), true}};
    const std::string name = UniqueName("q");
    auto refused = co_await next->QueueDeclare(name, tooLong);
    CO_ASSERT_TRUE(!(refused.has_value()));
    EXPECT_EQ(refused.error().text,
              "refused before sending: field table key longer than 255 bytes");
    // Nothing was sent, so the broker had no reason to close the channel, unlike after the 404
    // above.
    EXPECT_FALSE(next->IsClosed());
    EXPECT_EQ(co_await connection->Close(), std::nullopt);
  });
}

TEST_F(AmqpClient, PublishToAMissingExchangeClosesTheChannelUnconfirmed) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect();
    if (!connection) co_return;
    auto channel = co_await OpenChannel(connection);
    const auto selected = co_await channel->ConfirmSelect();
    CO_ASSERT_TRUE(!selected, selected->text);
    const std::string exchange = UniqueName("nowhere");
    auto sequence = co_await channel->Publish(exchange, "k", kNoProperties, "lost");
    // Success here means only that the message was accepted for sending. The broker's refusal
    // arrives later, as the close of the channel.
    CO_ASSERT_TRUE(sequence.has_value());

    // The message was still unanswered when the channel closed, so it is settled as refused: a
    // publisher waiting for its answer is not left hanging.
    EXPECT_EQ(co_await channel->NextConfirmation(), (Confirmation{1, false}));
    const CloseNotice notice = co_await channel->WaitClosed();
    CO_ASSERT_TRUE(notice.error.has_value());
    EXPECT_EQ(notice.error->code, 404);
    EXPECT_EQ(notice.error->text, "Exception (404) Reason: \"NOT_FOUND - no exchange '" + exchange +
                                      "' in vhost '/'\"");
    // Nothing more comes, and publishing on the closed channel fails at once.
    EXPECT_EQ(co_await channel->NextConfirmation(), (Confirmation{0, false}));
    auto after = co_await channel->Publish(exchange, "k", kNoProperties, "x");
    CO_ASSERT_TRUE(!(after.has_value()));
    EXPECT_EQ(after.error(), *notice.error);

    // The connection stays.
    EXPECT_FALSE(connection->IsClosed());
    // A channel error ends that channel only, so a new one must open on the same connection.
    auto next = co_await OpenChannel(connection);
    EXPECT_TRUE(next && !next->IsClosed());
    EXPECT_EQ(co_await connection->Close(), std::nullopt);
  });
}

TEST_F(AmqpClient, RefusedMessagesAreConfirmedAsRefusedInOrder) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect();
    if (!connection) co_return;
    auto channel = co_await OpenChannel(connection);
    const std::string queue = UniqueName("q");
    QueueDeclareOptions full;
    full.exclusive = true;
    // With reject-publish a full queue refuses the new message. By default it would drop its
    // oldest one instead and confirm all three, and this test would see no refusal.
    full.arguments = {{"x-max-length", std::int32_t{1}},
                      {"x-overflow", std::string("reject-publish")}};
    auto declared = co_await channel->QueueDeclare(queue, full);
    CO_ASSERT_TRUE(declared.has_value(), declared.error().text);
    const auto selected = co_await channel->ConfirmSelect();
    CO_ASSERT_TRUE(!selected, selected->text);
    // Through the default exchange: the first fits, the next two are refused.
    for (int i = 0; i < 3; ++i) {
      auto sequence = co_await channel->Publish("", queue, kNoProperties, "m");
      CO_ASSERT_TRUE(sequence.has_value(), sequence.error().text);
    }
    EXPECT_EQ(co_await channel->NextConfirmation(), (Confirmation{1, true}));
    EXPECT_EQ(co_await channel->NextConfirmation(), (Confirmation{2, false}));
    EXPECT_EQ(co_await channel->NextConfirmation(), (Confirmation{3, false}));
    // A refused message is an ordinary answer in confirm mode, not a channel error.
    EXPECT_FALSE(channel->IsClosed());
    EXPECT_EQ(co_await connection->Close(), std::nullopt);
  });
}

// Sets up a connection, a channel in confirm mode and a consumer stream before the broker cuts
// them off, then checks that each of them learns of the end instead of waiting on.
TEST_F(AmqpClient, BrokerClosingAllConnectionsGivesANoticeWithTheError) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  RunTest([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect();
    if (!connection) co_return;
    auto channel = co_await OpenChannel(connection);
    const auto selected = co_await channel->ConfirmSelect();
    CO_ASSERT_TRUE(!selected, selected->text);
    QueueDeclareOptions exclusive;
    exclusive.exclusive = true;
    auto queue = co_await channel->QueueDeclare("", exclusive);
    CO_ASSERT_TRUE(queue.has_value());
    auto stream = co_await channel->Consume(queue->queue, "");
    CO_ASSERT_TRUE(stream.has_value());

    // Closes all connections of the broker, including those of anything that runs beside this
    // test. The text given here comes back as the reason in the error.
    EXPECT_EQ(co_await telquist::testing::RabbitmqCtl(rabbitmqctl,
                                                      "close_all_connections amqp-it-forced"),
              0);

    auto notice = co_await WithDeadline(connection->WaitClosed(), 20s);
    CO_ASSERT_TRUE(notice.has_value(), "no close notice");
    CO_ASSERT_TRUE(notice->error.has_value());
    EXPECT_EQ(notice->error->code, 320);
    EXPECT_EQ(notice->error->text,
              R"(Exception (320) Reason: "CONNECTION_FORCED - amqp-it-forced")");
    // The channel did nothing wrong itself: it passes on the connection's error, so that its user
    // sees the real cause.
    const CloseNotice channelNotice = co_await channel->WaitClosed();
    EXPECT_EQ(channelNotice.error, notice->error);
    EXPECT_FALSE((co_await (*stream)->Receive()).has_value());
    // Tag 0 marks the end of the confirmations. Message numbers start at 1, so it cannot be taken
    // for an answer to a message.
    EXPECT_EQ(co_await channel->NextConfirmation(), (Confirmation{0, false}));
  });
}

// A broker in a memory alarm blocks a connection once it publishes and then reads nothing from
// it, so close-ok never comes: Close must not wait for it then, and ends the connection with its
// socket closed.
TEST_F(AmqpClient, CloseReturnsWhileTheBrokerBlocksTheConnection) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  // Constructed before the limit is lowered, so it is destroyed on each way out of the test, also
  // when the ASSERT below returns early.
  const telquist::testing::MemoryAlarmOff alarmOff{rabbitmqctl};
  // 10 MB is less than a running broker uses, so the alarm goes off. It holds for the whole
  // broker, and other publishers would be blocked too.
  ASSERT_EQ(
      telquist::testing::RabbitmqCtlNow(rabbitmqctl, "set_vm_memory_high_watermark absolute 10MB"),
      0);
  RunTest([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect();
    if (!connection) co_return;
    auto channel = co_await OpenChannel(connection);
    CO_ASSERT_TRUE(channel);
    const auto selected = co_await channel->ConfirmSelect();
    CO_ASSERT_TRUE(!selected, selected->text);
    const auto published = co_await channel->Publish("", UniqueName("nowhere"), kNoProperties,
                                                     std::string(64 * 1024, 'x'));
    CO_ASSERT_TRUE(published.has_value());
    // connection.blocked follows the publish once the broker has noticed the alarm.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    // Ends on the block, on a lost connection or after 30 s; the check behind the loop tells the
    // first from the other two.
    while (!connection->IsBlocked() && !connection->IsClosed() &&
           std::chrono::steady_clock::now() < giveUp) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(connection->IsBlocked(), "the broker never blocked the connection");

    const auto begun = std::chrono::steady_clock::now();
    // The deadline turns a Close that hangs into a plain failure after 3 s, well before the 60 s
    // limit of RunTest.
    auto closed = co_await WithDeadline(connection->Close(), 3s);
    const auto took = std::chrono::steady_clock::now() - begun;
    CO_ASSERT_TRUE(closed.has_value(), "Close did not return within 3 s");
    ::testing::Test::RecordProperty(
        "close_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Close reports that it did not wait for the broker's answer, yet the notice below has no
    // error: the end was asked for by this side.
    EXPECT_EQ(*closed, LocalError("the broker blocks the connection: closed without waiting for "
                                  "connection.close-ok"));
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_EQ((co_await connection->WaitClosed()).error, std::nullopt);
    // No answer to the publish can come any more, so it counts as refused although the broker may
    // have taken it.
    EXPECT_EQ(co_await channel->NextConfirmation(), (Confirmation{1, false}));
  });
}

TEST_F(AmqpClient, IdleConnectionStaysUpOnHeartbeats) {
  const int heartbeat = std::atoi(Env("TELQUIST_BROKER_HEARTBEAT").c_str());
  // The upper bound keeps the test short: at 5 s the silence lasts 20 s, within the 60 s given to
  // RunTest below.
  if (heartbeat <= 0 || heartbeat > 5) {
    GTEST_SKIP() << "the broker offers no short heartbeat (TELQUIST_BROKER_HEARTBEAT)";
  }
  RunTest(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await Connect();
        if (!connection) co_return;
        CO_ASSERT_TRUE(connection->Tuned().heartbeat == heartbeat, connection->Tuned().heartbeat);
        // Four intervals of silence: the broker drops a client that misses two, and the client
        // counts the connection lost after three half intervals without a frame.
        auto notice =
            co_await WithDeadline(connection->WaitClosed(), std::chrono::seconds(4 * heartbeat));
        // Running into the deadline is the success here, as it means that no close notice came.
        EXPECT_FALSE(notice.has_value()) << notice->error.value_or(Error{}).text;
        // At least one heartbeat per interval in each direction: with an interval of 2 s, four
        // within 8 s.
        EXPECT_GE(connection->HeartbeatsSent(), 4u);
        EXPECT_GE(connection->HeartbeatsReceived(), 4u);
        // Opening a channel needs an answer from the broker, which shows that the connection still
        // works after the silence and does not merely look open.
        auto channel = co_await OpenChannel(connection);
        EXPECT_TRUE(channel);
        EXPECT_EQ(co_await connection->Close(), std::nullopt);
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace telquist::amqp
