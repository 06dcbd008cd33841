/*
 * Runs the broker component against a RabbitMQ broker and checks what its Publish does with
 * messages: the headers and properties they carry, how the confirmation of an answer settles the
 * request behind it, and what survives a closed channel or a lost link. A message goes from
 * NewOutgoingMessage through a channel of capacity 0 to the publisher, then to the exchange named
 * in the configuration, and the tests read it back with an inspector channel beside the component.
 * Log lines are the synchronisation points between the steps. The two tests that need a memory
 * alarm are skipped unless TELQUIST_RABBITMQCTL is set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "support/broker_ctl.hpp"

namespace telquist::rabbitmqbroker::testing {
namespace {

// Cut down to whole seconds, the resolution of an AMQP timestamp, so that the two can be compared
// directly.
std::uint64_t NowSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// `extra` is appended as it stands, so it must bring its own two-space indentation and final line
// break to stay inside the section.
std::string Section(const std::string& url, const std::string& extra) {
  return "rabbitmq-broker:\n  url: \"" + url + "\"\n" + extra;
}

using PublisherTest = BrokerComponentTest;

// Compares the whole property set and the exact number of headers, so a property or header added
// to the publisher fails here as well as a missing one. The second case covers an empty body and a
// message without expiration.
TEST_F(PublisherTest, PublishesWithExactlyTheAgreedHeadersAndProperties) {
  const struct {
    // The configuration counts in seconds, while AMQP carries the expiration as a string of
    // milliseconds: "60" becomes "60000". "0" must leave the property out, because RabbitMQ takes
    // an expiration of 0 as "drop unless a consumer can have it at once".
    const char* ttl;
    std::optional<std::string> expiration;
    std::string body;
  } cases[] = {
      {"60", "60000", R"({"phone_number":"101","status":"IDLE"})"},
      {"0", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    // A harness for each case, so that its configuration and its log start empty and the lines of
    // the first case cannot satisfy the waits of the second.
    Harness h;
    const std::string exchange = Unique("target");
    h.exchanges.push_back(exchange);
    ASSERT_EQ(h.Configure(Section(h.url, "  publish-target:\n    name: " + exchange +
                                             "\n    message-ttl: " + c.ttl + "\n")),
              std::nullopt);
    h.Start();
    h.RunBody([&]() -> asio::awaitable<void> {
      auto channel = co_await h.Inspector();
      CO_ASSERT_TRUE(channel);
      const std::string topic = "topic";
      // The exchange has to exist before the first publish, since a missing one makes the broker
      // close the channel. The declare and bind calls return something that is true on error,
      // hence the negation.
      CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(exchange, topic)));
      amqp::QueueDeclareOptions exclusive;
      // An exclusive queue goes away with the inspector's connection, so it is not listed for
      // removal as the exchange is.
      exclusive.exclusive = true;
      auto queue = co_await channel->QueueDeclare("", exclusive);
      CO_ASSERT_TRUE(queue.has_value());
      // On a topic exchange "#" matches every routing key, so a wrong key still arrives and fails
      // in the comparison below instead of as a missing message.
      CO_ASSERT_TRUE(!(co_await channel->QueueBind(queue->queue, exchange, "#")));
      auto stream = co_await channel->Consume(queue->queue, "reader");
      CO_ASSERT_TRUE(stream.has_value());

      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("connected")));
      const auto outgoing =
          core::MakeChannel<std::shared_ptr<OutgoingMessage>>(h.io.get_executor(), 0);
      // Started only after "connected" was logged; the publisher then takes its messages from
      // `outgoing`. With capacity 0, a Send completes when the publisher takes the message, not
      // when the broker confirms it.
      h.broker->Publish(outgoing, h.errors);
      // The null origin marks a message that answers no request, so its confirmation has nothing
      // to settle.
      auto message = NewOutgoingMessage("EV_PBX_DEVICE_STATUS", "pbx.status.101", nullptr, c.body);
      // Read after the message was built and again after it arrived: the timestamp is expected
      // from the moment of publishing, not from that of NewOutgoingMessage.
      const std::uint64_t before = NowSeconds();
      CO_ASSERT_TRUE(co_await outgoing->Send(message));
      auto delivery = co_await Finished((*stream)->Receive());
      const std::uint64_t after = NowSeconds();
      // Two levels to check before the double dereference: whether Finished came back with a
      // result, and whether that result of Receive holds a delivery.
      CO_ASSERT_TRUE(delivery && delivery->has_value());
      const amqp::Delivery& got = **delivery;

      EXPECT_EQ(got.exchange, exchange);
      EXPECT_EQ(got.routingKey, "pbx.status.101");
      EXPECT_EQ(got.body, c.body);
      amqp::BasicProperties expected;
      expected.contentType = "application/json";
      expected.contentEncoding = "utf-8";
      // Delivery mode 1 is non-persistent: the broker need not keep the message over a restart.
      expected.deliveryMode = 1;
      expected.expiration = c.expiration;
      amqp::BasicProperties properties = got.properties;
      properties.headers.reset();  // the client hands headers on apart
      EXPECT_EQ(properties, expected);

      // Exactly four, checked first: together with the four names looked up below, this rules out
      // any further header.
      CO_ASSERT_TRUE(got.headers.size() == 4);
      EXPECT_EQ(got.headers.at("opcode"), amqp::FieldValue(std::string("EV_PBX_DEVICE_STATUS")));
      EXPECT_EQ(got.headers.at("topic"), amqp::FieldValue(std::string("pbx.status.101")));
      EXPECT_EQ(got.headers.at("version"), amqp::FieldValue(std::string("v1.0")));
      // The AMQP type counts too: the same number sent as a plain integer gives a null pointer
      // here.
      const auto* timestamp = std::get_if<amqp::Timestamp>(&got.headers.at("timestamp").value);
      CO_ASSERT_TRUE(timestamp != nullptr);
      // Both bounds are inclusive, because publishing and receiving usually fall into one second
      // and all three values are then equal.
      EXPECT_GE(timestamp->seconds, before);
      EXPECT_LE(timestamp->seconds, after);

      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("start publish message..."), R"("level":"debug")"));
      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("message published, confirmation...")));
      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("message confirmed")));
      // The size logged is that of the body alone: 38 for the first case, 0 for the empty one.
      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("outgoing message"), "\"to\":\"" + exchange + "\"",
                                           "\"body-size\":" + std::to_string(c.body.size())));
      co_await h.CleanUp();
    });
  }
}

// A request answered through the publisher is acknowledged once its answer is confirmed, and
// refused without requeueing when the broker refuses the answer: it then goes to the dead-letter
// queue of the entry point instead of coming back.
TEST_F(PublisherTest, SettlesTheRequestByTheAnswersConfirmation) {
  const struct {
    const char* name;
    bool targetFull;
  } cases[] = {{"confirmed", false}, {"refused", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string entry = Unique("entry");
    const std::string deadLetters = Unique("dlx");
    const std::string deadQueue = Unique("dlq");
    const std::string target = Unique("target");
    const std::string answers = Unique("answers");
    h.queues = {entry, deadQueue, answers};
    h.exchanges = {deadLetters, target};
    // The dead-letter exchange is part of the arguments with which the component declares its
    // entry point; the test declares the same queue further down and has to use the same value.
    ASSERT_EQ(h.Configure(Section(
                  h.url, "  entry-point:\n    name: " + entry +
                             "\n    declare-args:\n      x-dead-letter-exchange: " + deadLetters +
                             "\n  publish-target:\n    name: " + target + "\n")),
              std::nullopt);
    h.RunBody([&]() -> asio::awaitable<void> {
      auto channel = co_await h.Inspector();
      CO_ASSERT_TRUE(channel);
      CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(deadLetters, "fanout")));
      CO_ASSERT_TRUE((co_await channel->QueueDeclare(deadQueue)).has_value());
      // A fanout exchange ignores routing keys, so the refused request reaches this queue whatever
      // key it was sent with.
      CO_ASSERT_TRUE(!(co_await channel->QueueBind(deadQueue, deadLetters, "")));
      CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(target, "direct")));
      amqp::QueueDeclareOptions oneOnly;
      // Room for one message, and "reject-publish" makes the broker refuse the next one; by
      // default it would drop the oldest and confirm. Without the filler the answer is message 1
      // of 1 and is confirmed; with it the answer would be the second and is refused.
      oneOnly.arguments.emplace("x-max-length", std::int32_t{1});
      oneOnly.arguments.emplace("x-overflow", std::string("reject-publish"));
      CO_ASSERT_TRUE((co_await channel->QueueDeclare(answers, oneOnly)).has_value());
      CO_ASSERT_TRUE(!(co_await channel->QueueBind(answers, target, "answer")));
      // Arguments of awaited calls are named (g++ 12 temporaries: see CONTRIBUTING.md).
      const std::string defaultExchange;
      const amqp::BasicProperties plain;
      const std::string filler = "filler";
      if (c.targetFull)
        CO_ASSERT_TRUE(co_await h.PublishConfirmed(defaultExchange, answers, plain, filler));
      // The entry point exists before the request is sent, as the component will declare it.
      amqp::QueueDeclareOptions entryOptions;
      // Must equal what the component declares: RabbitMQ refuses to declare an existing queue
      // again with another durability or other arguments, and closes the channel that tried.
      entryOptions.durable = true;
      entryOptions.arguments.emplace("x-dead-letter-exchange", deadLetters);
      CO_ASSERT_TRUE((co_await channel->QueueDeclare(entry, entryOptions)).has_value());
      amqp::BasicProperties request;
      // The header table is optional and has to be created before an entry can be put into it.
      request.headers.emplace();
      request.headers->emplace("opcode", std::string("REQ_PBX_GET_FULLINFO"));
      const std::string please = "please";
      CO_ASSERT_TRUE(co_await h.PublishConfirmed(defaultExchange, entry, request, please));

      h.Start();
      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("connected")));
      const auto deliveries = core::MakeChannel<BrokerDelivery>(h.io.get_executor(), 10);
      const auto outgoing =
          core::MakeChannel<std::shared_ptr<OutgoingMessage>>(h.io.get_executor(), 0);
      h.broker->Consume("telquist", deliveries, h.errors);
      h.broker->Publish(outgoing, h.errors);
      auto delivery = co_await NextOf(*deliveries);
      CO_ASSERT_TRUE(delivery.has_value());
      EXPECT_EQ(delivery->body, "please");
      // The delivery is moved into shared ownership, because the answer holds on to its request
      // until the confirmation settles it. `delivery` must not be read after this line.
      auto origin = std::make_shared<const BrokerDelivery>(std::move(*delivery));
      auto answer = NewOutgoingMessage("RES_PBX_FULLINFO", "answer", origin, R"({"answer":1})");
      CO_ASSERT_TRUE(co_await outgoing->Send(std::move(answer)));

      if (c.targetFull) {
        // The log is JSON, so the quotes of the body appear in it escaped; the raw string contains
        // those backslashes.
        CO_ASSERT_TRUE(co_await h.log.Logged(Msg("failed delivery message"), R"("level":"warn")",
                                             R"("message":"{\"answer\":1}")"));
        // Dead-lettered: the broker was told not to requeue it.
        auto dead = co_await channel->Consume(deadQueue, "dead-reader");
        CO_ASSERT_TRUE(dead.has_value());
        auto deadLetter = co_await Finished((*dead)->Receive());
        CO_ASSERT_TRUE(deadLetter && deadLetter->has_value());
        EXPECT_EQ((*deadLetter)->body, "please");
        // RabbitMQ records in "x-death" why a message was dead-lettered. "rejected" proves that a
        // consumer refused it, as opposed to "expired" or "maxlen".
        const auto& deaths = std::get<amqp::FieldArray>((*deadLetter)->headers.at("x-death").value);
        const auto& death = std::get<amqp::FieldTable>(deaths.at(0).value);
        EXPECT_EQ(death.at("reason"), amqp::FieldValue(std::string("rejected")));
      } else {
        CO_ASSERT_TRUE(co_await h.log.Logged(Msg("message confirmed")));
        CO_ASSERT_TRUE(co_await h.log.Logged(Msg("outgoing message")));
      }
      EXPECT_EQ(h.log.CountLogged(Msg("ack error")) + h.log.CountLogged(Msg("nack message error")),
                0u);

      // Closing the component's connection would bring back whatever it left unsettled.
      h.stop->Close();
      // The count below covers ready messages only. A request still unsettled would be missing
      // from it while the connection is open, so the component must have finished first.
      CO_ASSERT_TRUE((co_await h.finished.Next(kWait)).has_value());
      EXPECT_EQ(co_await h.ReadyCount(entry), std::optional<std::uint32_t>(0));
      // Not counted in the refused case, where the reader above has already been given the dead
      // letter.
      if (!c.targetFull) {
        EXPECT_EQ(co_await h.ReadyCount(deadQueue), std::optional<std::uint32_t>(0));
      }
      co_await h.CleanUp();
    });
  }
}

// A target exchange that does not exist closes the publish channel: the message counts as not
// confirmed and a new channel is opened after the pause; once the exchange exists, publishing
// works again.
TEST_F(PublisherTest, StartsOverAfterTheBrokerClosesThePublishChannel) {
  const std::string target = Unique("late-target");
  // Registered for clean-up but not declared: the missing exchange is what this test starts from.
  exchanges.push_back(target);
  ASSERT_EQ(Configure(Section(url, "  publish-target:\n    name: " + target + "\n")), std::nullopt);
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto outgoing = core::MakeChannel<std::shared_ptr<OutgoingMessage>>(io.get_executor(), 0);
    broker->Publish(outgoing, errors);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start publish...")));
    auto lost = NewOutgoingMessage("EV", "k", nullptr, "lost");
    // True although the publish fails: Send reports only that the publisher took the message.
    CO_ASSERT_TRUE(co_await outgoing->Send(std::move(lost)));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("failed delivery message"), R"("message":"lost")"));
    // This line for the second time means that a new channel is open. Declaring the exchange
    // earlier could let the first message through.
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start publish...")));

    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(target, "fanout")));
    amqp::QueueDeclareOptions exclusive;
    exclusive.exclusive = true;
    auto queue = co_await channel->QueueDeclare("", exclusive);
    CO_ASSERT_TRUE(queue.has_value());
    CO_ASSERT_TRUE(!(co_await channel->QueueBind(queue->queue, target, "")));
    auto stream = co_await channel->Consume(queue->queue, "reader");
    CO_ASSERT_TRUE(stream.has_value());

    auto arrives = NewOutgoingMessage("EV", "k", nullptr, "arrives");
    CO_ASSERT_TRUE(co_await outgoing->Send(std::move(arrives)));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("message confirmed")));
    auto delivery = co_await Finished((*stream)->Receive());
    CO_ASSERT_TRUE(delivery && delivery->has_value());
    // The first delivery is the new message, so the failed one was not published again, unlike a
    // message whose link is lost.
    EXPECT_EQ((*delivery)->body, "arrives");
    EXPECT_EQ(log.CountLogged(Msg("create publish channel error")), 0u);
    co_await CleanUp();
  });
}

// A link lost while a confirmation is awaited, with the next message already waiting at the
// hand-off: neither is lost. The unconfirmed status message is published again first on the next
// channel, then the one taken after the channel had closed. A memory alarm holds the confirmation
// back (the broker does not take the message) until the connection is forced closed.
TEST_F(PublisherTest, KeepsTheInFlightAndTheNextMessageAcrossALinkLoss) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  const std::string target = Unique("target");
  const std::string queue = Unique("statuses");
  exchanges.push_back(target);
  queues.push_back(queue);
  ASSERT_EQ(Configure(Section(url, "  publish-target:\n    name: " + target + "\n")), std::nullopt);
  const auto ctl = [&](const std::string& arguments) {
    return telquist::testing::RabbitmqCtl(rabbitmqctl, arguments);
  };
  // Stands outside the body, so that the alarm is lifted even when a failed assertion leaves the
  // body early. Its destructor blocks, which is harmless once RunBody has returned.
  const telquist::testing::MemoryAlarmOff alarmOff{rabbitmqctl};
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(target, "fanout")));
    // Not exclusive, because closing all connections takes the inspector's with it and an
    // exclusive queue would be deleted together with the messages to be checked.
    const amqp::QueueDeclareOptions plainQueue;
    CO_ASSERT_TRUE((co_await channel->QueueDeclare(queue, plainQueue)).has_value());
    CO_ASSERT_TRUE(!(co_await channel->QueueBind(queue, target, "")));

    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto outgoing = core::MakeChannel<std::shared_ptr<OutgoingMessage>>(io.get_executor(), 0);
    broker->Publish(outgoing, errors);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start publish...")));
    // Raised only now: under the alarm RabbitMQ stops reading from connections that publish, so
    // the channel has to be open beforehand.
    EXPECT_EQ(co_await ctl("set_vm_memory_high_watermark absolute 10MB"), 0);
    CO_ASSERT_TRUE(co_await outgoing->Send(NewOutgoingMessage("EV", "k", nullptr, "first")));
    CO_ASSERT_TRUE(co_await log.Logged(Msg("message published, confirmation...")));
    bool secondTaken = false;
    // In a coroutine of its own: the publisher is busy with the first confirmation, so this Send
    // stays pending, and awaiting it here would keep the body from ever cutting the link.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          secondTaken = co_await outgoing->Send(NewOutgoingMessage("EV", "k", nullptr, "second"));
        },
        asio::detached);

    // The cut comes before the alarm is lifted. The other way round the broker could take and
    // confirm "first" while the link still stood, and nothing would be in flight.
    EXPECT_EQ(co_await ctl("close_all_connections broker-it-forced"), 0);
    EXPECT_EQ(co_await ctl("set_vm_memory_high_watermark 0.4"), 0);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("reconnect success")));

    // The old inspector channel was closed along with the component's connection, so a new one is
    // needed.
    channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    auto stream = co_await channel->Consume(queue, "reader");
    CO_ASSERT_TRUE(stream.has_value());
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; ++i) {
      auto delivery = co_await Finished((*stream)->Receive());
      CO_ASSERT_TRUE(delivery && delivery->has_value());
      bodies.push_back((*delivery)->body);
    }
    // Checks order and number at once: a message published twice would show as "first", "first".
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(secondTaken);
    // A lost link must not count as a failed delivery: neither line may appear for either message.
    EXPECT_EQ(log.CountLogged(Msg("failed delivery message")) +
                  log.CountLogged(Msg("failed to publish message")),
              0u);
    co_await CleanUp();
  });
}

// With a window, a link cut while 50 status messages wait for their confirmations (a memory
// alarm holds them) loses none: the next channel publishes every unconfirmed one again, first and
// in its order, so a consumer ends with each device's newest status.
TEST_F(PublisherTest, ALinkCutWithAFullWindowRepublishesItInOrder) {
  const std::string rabbitmqctl = Env("TELQUIST_RABBITMQCTL");
  if (rabbitmqctl.empty()) GTEST_SKIP() << "TELQUIST_RABBITMQCTL is not set";
  const std::string target = Unique("target");
  const std::string queue = Unique("statuses");
  exchanges.push_back(target);
  queues.push_back(queue);
  // The window of 64 is larger than the 50 messages, so the publisher can take all of them without
  // a single confirmation. With a smaller one the sends below would stall under the alarm.
  ASSERT_EQ(
      Configure(Section(url, "  publish-target:\n    name: " + target + "\n    in-flight: 64\n")),
      std::nullopt);
  const auto ctl = [&](const std::string& arguments) {
    return telquist::testing::RabbitmqCtl(rabbitmqctl, arguments);
  };
  const telquist::testing::MemoryAlarmOff alarmOff{rabbitmqctl};
  Start();
  RunBody([&]() -> asio::awaitable<void> {
    auto channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(target, "topic")));
    const amqp::QueueDeclareOptions plainQueue;
    CO_ASSERT_TRUE((co_await channel->QueueDeclare(queue, plainQueue)).has_value());
    CO_ASSERT_TRUE(!(co_await channel->QueueBind(queue, target, "#")));

    CO_ASSERT_TRUE(co_await log.Logged(Msg("connected")));
    const auto outgoing = core::MakeChannel<std::shared_ptr<OutgoingMessage>>(io.get_executor(), 0);
    broker->Publish(outgoing, errors);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("start publish...")));
    EXPECT_EQ(co_await ctl("set_vm_memory_high_watermark absolute 10MB"), 0);
    // Five devices, ten statuses each, interleaved as a busy site sends them.
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
      // The remainder picks the device and the quotient its status: 0 gives "d0 s0", 7 gives "d2
      // s1" and 49 gives "d4 s9".
      const std::string body = "d" + std::to_string(i % 5) + " s" + std::to_string(i / 5);
      sent.push_back(body);
      CO_ASSERT_TRUE(co_await outgoing->Send(
          NewOutgoingMessage("EV", "d." + std::to_string(i % 5), nullptr, body)));
    }
    for (int i = 0; i < 50; ++i)
      CO_ASSERT_TRUE(co_await log.Logged(Msg("message published, confirmation...")));
    // Proves that the alarm holds and all 50 are still unconfirmed when the link is cut.
    EXPECT_EQ(log.CountLogged(Msg("message confirmed")), 0u);

    EXPECT_EQ(co_await ctl("close_all_connections broker-it-forced"), 0);
    EXPECT_EQ(co_await ctl("set_vm_memory_high_watermark 0.4"), 0);
    CO_ASSERT_TRUE(co_await log.Logged(Msg("reconnect success")));

    channel = co_await Inspector();
    CO_ASSERT_TRUE(channel);
    auto stream = co_await channel->Consume(queue, "reader");
    CO_ASSERT_TRUE(stream.has_value());
    // The loop ends when the last 50 bodies equal `sent`. If 3 had been routed before the cut, it
    // would end at 53 and pass over those 3. The size is tested first, because `end() - 50` is
    // valid only from 50 elements on. If a message is missing, the check on Receive ends the test.
    std::vector<std::string> received;
    // Whatever the broker had routed before the cut comes first; then all 50 again, in order.
    while (received.size() < 50 || !std::equal(sent.begin(), sent.end(), received.end() - 50)) {
      auto delivery = co_await Finished((*stream)->Receive());
      CO_ASSERT_TRUE(delivery && delivery->has_value());
      received.push_back((*delivery)->body);
    }
    // Keyed by the first two characters, the device: "d3 s7" is stored under "d3" and a later
    // status overwrites it, as a consumer keeping only the newest would do.
    std::map<std::string, std::string> last;
    for (const auto& body : received)
      last[body.substr(0, 2)] = body;
    EXPECT_EQ(
        last,
        (std::map<std::string, std::string>{
            {"d0", "d0 s9"}, {"d1", "d1 s9"}, {"d2", "d2 s9"}, {"d3", "d3 s9"}, {"d4", "d4 s9"}}));
    // One line for each message in the window: all 50 were kept and none was quietly confirmed
    // before the cut.
    EXPECT_EQ(log.CountLogged(Msg("link lost before the confirmation, message kept for the next "
                                  "channel")),
              50u);
    EXPECT_EQ(log.CountLogged(Msg("failed delivery message")) +
                  log.CountLogged(Msg("failed to publish message")),
              0u);
    co_await CleanUp();
  });
}

// With a window, an answer among status messages is settled by its own confirmation only: refused
// by the broker (its queue is full) while the messages around it are confirmed, its request is
// refused too and dead-lettered, not acknowledged with its neighbours; confirmed, it is
// acknowledged.
TEST_F(PublisherTest, AnAnswerInTheWindowIsSettledByItsOwnConfirmation) {
  const struct {
    const char* name;
    bool targetFull;
  } cases[] = {{"confirmed", false}, {"refused", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string entry = Unique("entry");
    const std::string deadLetters = Unique("dlx");
    const std::string deadQueue = Unique("dlq");
    const std::string target = Unique("target");
    const std::string answers = Unique("answers");
    const std::string statuses = Unique("statuses");
    h.queues = {entry, deadQueue, answers, statuses};
    h.exchanges = {deadLetters, target};
    // A window of 8 holds the seven messages together, so the answer's confirmation is outstanding
    // along with those of its neighbours.
    ASSERT_EQ(h.Configure(Section(
                  h.url, "  entry-point:\n    name: " + entry +
                             "\n    declare-args:\n      x-dead-letter-exchange: " + deadLetters +
                             "\n  publish-target:\n    name: " + target + "\n    in-flight: 8\n")),
              std::nullopt);
    h.RunBody([&]() -> asio::awaitable<void> {
      auto channel = co_await h.Inspector();
      CO_ASSERT_TRUE(channel);
      CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(deadLetters, "fanout")));
      CO_ASSERT_TRUE((co_await channel->QueueDeclare(deadQueue)).has_value());
      CO_ASSERT_TRUE(!(co_await channel->QueueBind(deadQueue, deadLetters, "")));
      // Direct routing separates the two kinds: "answer" goes to the queue limited to one message,
      // "status" to one without a limit. The broker can thus refuse the answer alone.
      CO_ASSERT_TRUE(!(co_await channel->ExchangeDeclare(target, "direct")));
      amqp::QueueDeclareOptions oneOnly;
      oneOnly.arguments.emplace("x-max-length", std::int32_t{1});
      oneOnly.arguments.emplace("x-overflow", std::string("reject-publish"));
      CO_ASSERT_TRUE((co_await channel->QueueDeclare(answers, oneOnly)).has_value());
      CO_ASSERT_TRUE(!(co_await channel->QueueBind(answers, target, "answer")));
      CO_ASSERT_TRUE((co_await channel->QueueDeclare(statuses)).has_value());
      CO_ASSERT_TRUE(!(co_await channel->QueueBind(statuses, target, "status")));
      const std::string defaultExchange;
      const amqp::BasicProperties plain;
      const std::string filler = "filler";
      if (c.targetFull)
        CO_ASSERT_TRUE(co_await h.PublishConfirmed(defaultExchange, answers, plain, filler));
      amqp::QueueDeclareOptions entryOptions;
      entryOptions.durable = true;
      entryOptions.arguments.emplace("x-dead-letter-exchange", deadLetters);
      CO_ASSERT_TRUE((co_await channel->QueueDeclare(entry, entryOptions)).has_value());
      amqp::BasicProperties request;
      request.headers.emplace();
      request.headers->emplace("opcode", std::string("REQ_PBX_GET_FULLINFO"));
      const std::string please = "please";
      CO_ASSERT_TRUE(co_await h.PublishConfirmed(defaultExchange, entry, request, please));

      h.Start();
      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("connected")));
      const auto deliveries = core::MakeChannel<BrokerDelivery>(h.io.get_executor(), 10);
      const auto outgoing =
          core::MakeChannel<std::shared_ptr<OutgoingMessage>>(h.io.get_executor(), 0);
      h.broker->Consume("telquist", deliveries, h.errors);
      h.broker->Publish(outgoing, h.errors);
      auto delivery = co_await NextOf(*deliveries);
      CO_ASSERT_TRUE(delivery.has_value());
      auto origin = std::make_shared<const BrokerDelivery>(std::move(*delivery));
      // Three statuses, the answer, three statuses: handed over back to back, so that they are
      // in flight together.
      for (int i = 0; i < 7; ++i) {
        // Sends s0, s1, s2, the answer, s4, s5, s6; there is no "s3". Only the answer carries an
        // origin, so it alone has a request to settle.
        auto message = i == 3
                           ? NewOutgoingMessage("RES_PBX_FULLINFO", "answer", origin, "answer")
                           : NewOutgoingMessage("EV", "status", nullptr, "s" + std::to_string(i));
        CO_ASSERT_TRUE(co_await outgoing->Send(std::move(message)));
      }
      for (int i = 0; i < 7; ++i)
        CO_ASSERT_TRUE(co_await h.log.Logged(Msg("message published, confirmation...")));
      // Settled in publish order: the last status is the last one settled.
      CO_ASSERT_TRUE(co_await h.log.Logged(Msg("outgoing message"), R"("body":"s6")"));
      // The seven messages split into 7 and 0 when the answer is confirmed, and into 6 and 1 when
      // it is refused.
      EXPECT_EQ(h.log.CountLogged(Msg("outgoing message")), c.targetFull ? 6u : 7u);
      EXPECT_EQ(h.log.CountLogged(Msg("failed delivery message")), c.targetFull ? 1u : 0u);
      if (c.targetFull) {
        auto dead = co_await channel->Consume(deadQueue, "dead-reader");
        CO_ASSERT_TRUE(dead.has_value());
        auto deadLetter = co_await Finished((*dead)->Receive());
        CO_ASSERT_TRUE(deadLetter && deadLetter->has_value());
        EXPECT_EQ((*deadLetter)->body, "please");
      }
      EXPECT_EQ(h.log.CountLogged(Msg("ack error")) + h.log.CountLogged(Msg("nack message error")),
                0u);

      h.stop->Close();
      CO_ASSERT_TRUE((co_await h.finished.Next(kWait)).has_value());
      EXPECT_EQ(co_await h.ReadyCount(entry), std::optional<std::uint32_t>(0));
      // Six in both cases: the refused answer costs none of the statuses around it.
      EXPECT_EQ(co_await h.ReadyCount(statuses), std::optional<std::uint32_t>(6));
      if (!c.targetFull) {
        EXPECT_EQ(co_await h.ReadyCount(deadQueue), std::optional<std::uint32_t>(0));
      }
      co_await h.CleanUp();
    });
  }
}

}  // namespace
}  // namespace telquist::rabbitmqbroker::testing
