#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "amqp/content.hpp"
#include "amqp/field_table.hpp"
#include "amqp/wire.hpp"
#include "broker_fixture.hpp"
#include "cutting_proxy.hpp"
#include "support/broker_ctl.hpp"

namespace telquist::rabbitmqbroker::testing {
namespace {

using telquist::testing::RabbitmqCtl;
using telquist::testing::RunCommand;

std::string Section(const std::string& url, const std::string& entryPoint) {
  return "rabbitmq-broker:\n  url: \"" + url + "\"\n  entry-point:\n" + entryPoint;
}

amqp::BasicProperties RequestProperties() {
  amqp::BasicProperties properties;
  properties.headers.emplace();
  // Sent as a byte array: it must reach the handler as bytes, not as text.
  properties.headers->emplace("opcode", amqp::Bytes{"REQ_PBX_GET_FULLINFO"});
  properties.headers->emplace("note", std::string("text"));
  properties.correlationId = "c-1";
  return properties;
}

using ConsumerTest = BrokerComponentTest;

// Declares with its arguments, binds, limits the prefetch and consumes; deliveries come with
// their typed headers and an acknowledger on their channel.
TEST_F(ConsumerTest, DeclaresBindsLimitsAndHandsDeliveriesOn) {
  const std::string exchange = Unique("requests");
  const std::string queue = Unique("entry");
  exchanges.push_back(exchange);
  queues.push_back(queue);
  ASSERT_EQ(Configure(Section(url, "    name: " + queue +
                                       "\n    prefetch-count: 1\n    declare-args:\n"
                                       "      x-max-length: 5\n    binding:\n      - name: " +
                                       exchange + "\n        key: req.#\n")),
            std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    const std::string topic = "topic";
    CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(exchange, topic)));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto deliveries = core::MakeChannel<BrokerDelivery>(io.get_executor(), 10);
    broker->Consume("telquist", deliveries, errors);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start consuming...")));

    // The queue is there with the configured arguments once the consumer is: a declaration with
    // other arguments would be refused.
    amqp::QueueDeclareOptions same;
    same.durable = true;
    same.arguments.emplace("x-max-length", std::int32_t{5});
    bool refused = false;
    std::uint32_t consumers = 0;
    const std::function<asio::awaitable<bool>()> consuming = [&]() -> asio::awaitable<bool> {
      auto declared = co_await channel->QueueDeclare(queue, same);
      refused = !declared.has_value();
      if (declared) consumers = declared->consumerCount;
      co_return refused || consumers != 0;
    };
    CO_ASSERT_TRUE(co_await RoundTripsUntil(consuming));
    CO_ASSERT_TRUE(!refused);
    CO_ASSERT_TRUE(consumers == 1);

    const amqp::BasicProperties properties = RequestProperties();
    const std::string key = "req.full";
    const std::string first = "first";
    const std::string second = "second";
    CO_ASSERT_TRUE(co_await PublishConfirmed(exchange, key, properties, first));
    CO_ASSERT_TRUE(co_await PublishConfirmed(exchange, key, properties, second));

    auto delivery = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "first");
    EXPECT_EQ(delivery->headers.at("opcode"),
              amqp::FieldValue(amqp::Bytes{"REQ_PBX_GET_FULLINFO"}));
    EXPECT_EQ(delivery->headers.at("note"), amqp::FieldValue(std::string("text")));
    EXPECT_EQ(delivery->properties.correlationId, std::optional<std::string>("c-1"));
    EXPECT_GT(delivery->deliveryTag, 0u);
    CO_ASSERT_TRUE(delivery->acknowledger != nullptr);

    // Prefetch 1: the second waits in the queue until the first is acknowledged.
    EXPECT_EQ(co_await ReadyCount(queue), std::optional<std::uint32_t>(1));
    EXPECT_EQ(delivery->acknowledger->Ack(delivery->deliveryTag, false), std::nullopt);
    auto next = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "second");
    EXPECT_EQ(next->acknowledger, delivery->acknowledger);  // the same consumer channel
    EXPECT_EQ(next->acknowledger->Nack(next->deliveryTag, false, false), std::nullopt);
    EXPECT_EQ(co_await ReadyCount(queue), std::optional<std::uint32_t>(0));
    co_await CleanUp();
  });
}

// A failure while setting up the queue is logged, goes to the error channel and ends the task.
TEST_F(ConsumerTest, SetUpFailuresEndTheConsumerWithTheirError) {
  const std::string missingExchange = Unique("missing");
  const std::string laterExchange = Unique("later");
  const struct {
    const char* name;
    std::string queue;
    std::string more;
    const char* message;
    std::string error;
  } cases[] = {
      {"passive, queue missing", Unique("absent"), "    declare-passive: true\n",
       "consume queue declare error", "Exception (404) Reason: \\\"NOT_FOUND - no queue"},
      {"mapping among the arguments", Unique("nested"),
       "    declare-args:\n      x-bad:\n        inner: 1\n", "consume queue declare error",
       R"(refused before sending: argument \"x-bad\" holds a mapping)"},
      {"first binding refused", Unique("bound"),
       "    binding:\n      - name: " + missingExchange +
           "\n        key: a\n      - name: " + laterExchange + "\n        key: b\n",
       "consume queue binding error", "Exception (404) Reason: \\\"NOT_FOUND - no exchange"},
      {"prefetch beyond 16 bits", Unique("wide"), "    prefetch-count: 70000\n",
       "qos settings for consume channel error",
       "prefetch-count 70000 is out of range (0 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_EQ(h.Configure(Section(h.url, "    name: " + c.queue + "\n" + c.more)), std::nullopt);
    const std::string& queue = c.queue;
    h.queues.push_back(queue);
    h.exchanges.push_back(laterExchange);
    h.Start();
    h.RunBody([&]() -> asio::awaitable<void> {
      auto channel = co_await h.Inspector();
      CO_ASSERT_TRUE(channel);
      const std::string fanout = "fanout";
      CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(laterExchange, fanout)));
      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("connected")));
      const auto deliveries = core::MakeChannel<BrokerDelivery>(h.io.get_executor(), 10);
      h.broker->Consume("telquist", deliveries, h.errors);
      auto error = co_await NextOf(*h.errors);
      CO_ASSERT_TRUE(error.has_value());
      CO_ASSERT_TRUE(
          co_await h.log.Logged(Msg(c.message), R"("level":"error")", "\"error\":\"" + c.error));
      EXPECT_EQ(h.log.CountLogged(Msg("start consuming...")), 1u);

      // After a refused first binding the second was never asked for: a message sent to its
      // exchange reaches nobody.
      if (std::string(c.name) == "first binding refused") {
        const std::string body = "to nobody";
        const std::string any = "b";
        const amqp::BasicProperties plain;
        CO_ASSERT_TRUE(co_await h.PublishConfirmed(laterExchange, any, plain, body));
        EXPECT_EQ(co_await h.ReadyCount(queue), std::optional<std::uint32_t>(0));
      }
      co_await h.CleanUp();
    });
  }
}

// While another connection holds the queue exclusively the consumer starts over at once, again
// and again, without reporting an error; it consumes as soon as the queue is free.
TEST_F(ConsumerTest, RefusedConsumeStartsOverUntilTheQueueIsFree) {
  const std::string queue = Unique("held");
  queues.push_back(queue);
  ASSERT_EQ(Configure(Section(url, "    name: " + queue + "\n")), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    amqp::QueueDeclareOptions durable;
    durable.durable = true;
    CO_ASSERT_TRUE((co_await channel->QueueDeclare(queue, durable)).has_value());
    amqp::ConsumeOptions exclusive;
    exclusive.exclusive = true;
    const std::string tag = "holder";
    auto held = co_await channel->Consume(queue, tag, exclusive);
    CO_ASSERT_TRUE(held.has_value());

    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto deliveries = core::MakeChannel<BrokerDelivery>(io.get_executor(), 10);
    broker->Consume("telquist", deliveries, errors);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start consuming...")));
    // Each refusal is followed by a pause of its own, not retried at once.
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i)
      CO_ASSERT_TRUE(co_await log.Logged(Msg("start consuming...")));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 1900ms);

    CO_ASSERT_TRUE(!(co_await channel->Close()));  // lets the queue go
    const std::string body = "finally";
    const std::string defaultExchange;
    const amqp::BasicProperties plain;
    CO_ASSERT_TRUE(co_await PublishConfirmed(defaultExchange, queue, plain, body));
    auto delivery = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "finally");
    EXPECT_EQ(log.CountLogged(R"("level":"error")"), 0u);
    co_await CleanUp();
  });
}

// A queue deleted under the consumer ends its stream; after the pause the consumer declares it
// anew and consumes again.
TEST_F(ConsumerTest, DeclaresTheQueueAgainAfterItWasDeleted) {
  const std::string queue = Unique("deleted");
  queues.push_back(queue);
  ASSERT_EQ(Configure(Section(url, "    name: " + queue + "\n")), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto deliveries = core::MakeChannel<BrokerDelivery>(io.get_executor(), 10);
    broker->Consume("telquist", deliveries, errors);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start consuming...")));
    const std::string defaultExchange;
    const amqp::BasicProperties plain;
    const std::string before = "before";
    // Published only once the queue exists: the component declares it.
    const auto queueDeclared = QueueHolds(queue);
    CO_ASSERT_TRUE(co_await RoundTripsUntil(queueDeclared));
    CO_ASSERT_TRUE(co_await PublishConfirmed(defaultExchange, queue, plain, before));
    CO_ASSERT_TRUE((co_await NextOf(*deliveries)).has_value());

    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    CO_ASSERT_TRUE((co_await channel->QueueDelete(queue)).has_value());
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start consuming...")));
    CO_ASSERT_TRUE(co_await RoundTripsUntil(queueDeclared));
    const std::string after = "after";
    CO_ASSERT_TRUE(co_await PublishConfirmed(defaultExchange, queue, plain, after));
    auto delivery = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "after");
    EXPECT_EQ(log.CountLogged(R"("level":"error")"), 0u);
    co_await CleanUp();
  });
}

// After the broker drops the connection the consumer and the publisher carry on with the new one,
// and the request left unacknowledged is delivered again.
TEST_F(ConsumerTest, ResumesOnTheNewConnectionAfterAReconnect) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  const std::string queue = Unique("entry");
  queues.push_back(queue);
  ASSERT_EQ(Configure(Section(url, "    name: " + queue + "\n")), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto deliveries = core::MakeChannel<BrokerDelivery>(io.get_executor(), 10);
    const auto outgoing = core::MakeChannel<std::shared_ptr<OutgoingMessage>>(io.get_executor(), 0);
    broker->Consume("telquist", deliveries, errors);
    broker->Publish(outgoing, errors);

    // The queue exists once the consumer has declared it; the request then waits in it.
    amqp::QueueDeclareOptions durable;
    durable.durable = true;
    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    CO_ASSERT_TRUE((co_await channel->QueueDeclare(queue, durable)).has_value());
    const std::string body = "request";
    const std::string defaultExchange;
    const amqp::BasicProperties properties = RequestProperties();
    CO_ASSERT_TRUE(co_await PublishConfirmed(defaultExchange, queue, properties, body));
    auto first = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(first.has_value());

    EXPECT_EQ(co_await RabbitmqCtl(rabbitmqctl, "close_all_connections broker-it-forced"), 0);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("reconnect success")));

    auto again = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "request");
    EXPECT_EQ(again->headers.at("opcode"), amqp::FieldValue(amqp::Bytes{"REQ_PBX_GET_FULLINFO"}));

    auto answer = NewOutgoingMessage("EV", queue, nullptr, "after");
    CO_ASSERT_TRUE(co_await outgoing->Send(std::move(answer)));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("message confirmed")));
    EXPECT_EQ(log.CountLogged(Msg("create consume channel error")) +
                  log.CountLogged(Msg("create publish channel error")),
              0u);
    co_await CleanUp();
  });
}

// After the broker cancels the consumer (its queue deleted), the old channel is closed before the
// pause: the connection holds one channel, not one more per cancel.
TEST_F(ConsumerTest, ClosesTheCancelledConsumersChannel) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  const std::string queue = Unique("cancelled");
  queues.push_back(queue);
  ASSERT_EQ(Configure(Section(url, "    name: " + queue + "\n")), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto deliveries = core::MakeChannel<BrokerDelivery>(io.get_executor(), 10);
    broker->Consume("telquist", deliveries, errors);
    const auto queueDeclared = QueueHolds(queue);
    CO_ASSERT_TRUE(co_await RoundTripsUntil(queueDeclared));
    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    CO_ASSERT_TRUE((co_await channel->QueueDelete(queue)).has_value());
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start consuming...")));
    CO_ASSERT_TRUE(co_await RoundTripsUntil(queueDeclared));
    // The channels of every connection, by connection: none may hold two.
    const std::string listed = "/tmp/" + Unique("channels");
    const std::string command =
        rabbitmqctl + " -q -s list_channels connection > " + listed + " 2>/dev/null";
    EXPECT_EQ(co_await RunCommand(command), 0);
    std::ifstream file(listed);
    std::map<std::string, int> perConnection;
    for (std::string line; std::getline(file, line);)
      ++perConnection[line];
    std::remove(listed.c_str());
    EXPECT_FALSE(perConnection.empty());
    for (const auto& [connection, count] : perConnection)
      EXPECT_EQ(count, 1) << connection;
    co_await CleanUp();
  });
}

// A link lost just before the consumer sets up is a loss like any other: after the pause it
// consumes on the reconnected link, and the service is not stopped.
TEST_F(ConsumerTest, LinkLostDuringSetUpIsALossNotAFailedStart) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  const std::string queue = Unique("entry");
  queues.push_back(queue);
  ASSERT_EQ(Configure(Section(url, "    name: " + queue + "\n")), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    EXPECT_EQ(co_await RabbitmqCtl(rabbitmqctl, "close_all_connections broker-it-forced"), 0);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connection closed, try to reconnect")));
    // The reconnect watcher is still in its pause: the consumer starts on the lost link.
    const auto deliveries = core::MakeChannel<BrokerDelivery>(io.get_executor(), 10);
    broker->Consume("telquist", deliveries, errors);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("reconnect success")));
    const auto queueDeclared = QueueHolds(queue);
    CO_ASSERT_TRUE(co_await RoundTripsUntil(queueDeclared));
    const std::string defaultExchange;
    const amqp::BasicProperties plain;
    CO_ASSERT_TRUE(co_await PublishConfirmed(defaultExchange, queue, plain, "after"));
    auto delivery = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "after");
    EXPECT_EQ(log.CountLogged(R"("level":"error")"), 0u);
    auto error = co_await NextOf(*errors, 0ms);
    EXPECT_FALSE(error.has_value());
    co_await CleanUp();
  });
}

// A link that dies under the Basic.Consume itself is a loss like any other: one pause, then the
// consumer carries on with the reconnected link. The pause after a refused consume is made far
// longer than the test waits, so that taking it too shows.
TEST_F(ConsumerTest, LinkLostUnderTheConsumeTakesOnePause) {
  Harness h(Pauses{.restart = 500ms, .reconnect = 100ms, .consumeRefused = 60s});
  const auto target = amqp::ParseUri(h.url);
  ASSERT_TRUE(target.has_value());
  // basic.consume: class 60, method 20.
  CuttingProxy proxy(h.io, static_cast<std::uint16_t>(target->port), 60, 20);
  const std::string port = ":" + std::to_string(target->port);
  std::string proxied = h.url;
  proxied.replace(proxied.rfind(port), port.size(), ":" + std::to_string(proxy.Port()));
  const std::string queue = Unique("entry");
  h.queues.push_back(queue);
  ASSERT_EQ(h.Configure(Section(proxied, "    name: " + queue + "\n")), std::nullopt);
  h.Start();
  h.RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await h.log.Logged(Msg("connected")));
    const auto deliveries = core::MakeChannel<BrokerDelivery>(h.io.get_executor(), 10);
    h.broker->Consume("telquist", deliveries, h.errors);
    CO_ASSERT_TRUE(co_await h.log.Logged(Msg("connection closed, try to reconnect")));
    EXPECT_TRUE(proxy.HasCut());
    CO_ASSERT_TRUE(co_await h.log.Logged(Msg("start consuming...")));
    const std::string defaultExchange;
    const amqp::BasicProperties plain;
    CO_ASSERT_TRUE(co_await h.PublishConfirmed(defaultExchange, queue, plain, "after"));
    auto delivery = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "after");
    EXPECT_EQ(h.log.CountLogged(R"("level":"error")"), 0u);
    co_await h.CleanUp();
  });
}

// A request whose header table is nested deeper than the client reads is rejected without
// requeue (its queue's dead-letter exchange takes it) and logged; the request behind it is handed
// on, on the same connection.
TEST_F(ConsumerTest, RejectsARequestWhosePropertiesCannotBeDecodedAndGoesOn) {
  const std::string queue = Unique("entry");
  const std::string deadLetters = Unique("dead-letters");
  const std::string deadQueue = Unique("dead");
  queues.push_back(queue);
  queues.push_back(deadQueue);
  exchanges.push_back(deadLetters);
  ASSERT_EQ(Configure(Section(url, "    name: " + queue + "\n    declare-passive: true\n")),
            std::nullopt);
  RunBody([&]() -> asio::awaitable<void> {
    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    const std::string fanout = "fanout";
    CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(deadLetters, fanout)));
    CO_ASSERT_TRUE((co_await channel->QueueDeclare(deadQueue)).has_value());
    const std::string noKey;
    CO_ASSERT_TRUE(!(co_await channel->QueueBind(deadQueue, deadLetters, noKey)));
    amqp::QueueDeclareOptions entryOptions;
    entryOptions.durable = true;
    entryOptions.arguments.emplace("x-dead-letter-exchange", deadLetters);
    CO_ASSERT_TRUE((co_await channel->QueueDeclare(queue, entryOptions)).has_value());

    // The client refuses to send such a table, so both messages are written as frames by hand,
    // on one channel of their own, so that they arrive in order.
    auto raw = co_await inspector->OpenChannel();
    CO_ASSERT_TRUE(raw.has_value());
    amqp::FieldTable deep;
    for (int depth = 0; depth < 2 * amqp::kMaxFieldDepth; ++depth) {
      amqp::FieldTable outer;
      outer.emplace("k", std::move(deep));
      deep = std::move(outer);
    }
    amqp::BasicProperties bad;
    bad.headers.emplace();
    bad.headers->emplace("opcode", std::string("REQ_PBX_GET_FULLINFO"));
    bad.headers->emplace("deep", std::move(deep));
    CO_ASSERT_TRUE(amqp::CheckProperties(bad).has_value());
    amqp::Writer frames(inspector->Outgoing());
    const amqp::BasicPublish publish{"", queue, false, false};
    amqp::WritePublishFrames(frames, (*raw)->Id(), inspector->Tuned().frameMax, publish, bad,
                             "bad");
    amqp::WritePublishFrames(frames, (*raw)->Id(), inspector->Tuned().frameMax, publish,
                             RequestProperties(), "good");
    CO_ASSERT_TRUE(frames.Ok());
    inspector->Flush();
    const auto bothQueued = QueueHolds(queue, 2);
    CO_ASSERT_TRUE(co_await RoundTripsUntil(bothQueued));

    Start();
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const BrokerConnection connected = broker->Client();
    const auto deliveries = core::MakeChannel<BrokerDelivery>(io.get_executor(), 10);
    broker->Consume("telquist", deliveries, errors);
    auto delivery = co_await NextOf(*deliveries);
    CO_ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "good");
    EXPECT_EQ(delivery->headers.at("opcode"),
              amqp::FieldValue(amqp::Bytes{"REQ_PBX_GET_FULLINFO"}));
    CO_ASSERT_TRUE(co_await log.Logged(
        Msg("rejected undecodable message"), R"("level":"warn")",
        R"("error":"message properties cannot be decoded: field tables nested too deep")"));

    // Dead-lettered, not requeued: it left the entry point for good.
    const auto deadLettered = QueueHolds(deadQueue, 1);
    EXPECT_TRUE(co_await RoundTripsUntil(deadLettered));
    EXPECT_EQ(co_await ReadyCount(queue), std::optional<std::uint32_t>(0));
    // One connection all along.
    EXPECT_EQ(broker->Client(), connected);
    EXPECT_FALSE(connected->IsClosed());
    EXPECT_EQ(log.CountLogged(Msg("connection closed, try to reconnect")), 0u);
    co_await CleanUp();
  });
}

}  // namespace
}  // namespace telquist::rabbitmqbroker::testing
