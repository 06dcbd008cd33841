// The channel's protocol without sockets: byte scripts of broker frames in, frames to send,
// events and errors out.
#include "amqp/channel_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "amqp/publish_window.hpp"
#include "bytes.hpp"

namespace telquist::amqp {
namespace {

using test::Bytes;

constexpr int kChannel = 1;

Bytes Frame(int type, const Bytes& payload, int channel = kChannel) {
  return Bytes{type, channel >> 8, channel & 0xFF}.Sized(payload).Add({0xCE});
}
Bytes Short(std::string_view text) {
  return Bytes{static_cast<int>(text.size())}.Add(text);
}
Bytes LongLong(std::uint64_t n) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8)
    out.Add({static_cast<int>((n >> shift) & 0xFF)});
  return out;
}
Bytes Method(int classId, int methodId) {
  return Bytes{0, classId, 0, methodId};
}

Bytes ConsumeOk(std::string_view tag) {
  return Frame(1, Method(60, 21).Add(Short(tag)));
}
Bytes Deliver(std::string_view tag, std::uint64_t deliveryTag) {
  return Frame(1, Method(60, 60)
                      .Add(Short(tag))
                      .Add(LongLong(deliveryTag))
                      .Add({0})
                      .Add(Short("ex"))
                      .Add(Short("rk")));
}
Bytes Header(std::uint64_t bodySize) {
  return Frame(2, Bytes{0, 60, 0, 0}.Add(LongLong(bodySize)).Add({0, 0}));
}
// A content header whose property flags and properties are `properties` as written.
Bytes HeaderWith(std::uint64_t bodySize, const Bytes& properties) {
  return Frame(2, Bytes{0, 60, 0, 0}.Add(LongLong(bodySize)).Add(properties));
}
// A headers table with tables nested `depth` deep inside it.
Bytes NestedTable(int depth) {
  Bytes table = Bytes{}.Sized(Bytes{});
  for (int i = 0; i < depth; ++i)
    table = Bytes{}.Sized(Bytes{}.Add(Short("k")).Add({'F'}).Add(table));
  return table;
}
Bytes Reject(std::uint64_t tag) {
  return Frame(1, Method(60, 90).Add(LongLong(tag)).Add({0}));
}
Bytes Body(std::string_view text) {
  return Frame(3, Bytes{}.Add(text));
}
Bytes Ack(std::uint64_t tag, bool multiple) {
  return Frame(1, Method(60, 80).Add(LongLong(tag)).Add({multiple ? 1 : 0}));
}
Bytes Nack(std::uint64_t tag) {
  return Frame(1, Method(60, 120).Add(LongLong(tag)).Add({0}));
}
Bytes Close(int code, std::string_view text) {
  return Frame(1, Method(20, 40).Add({code >> 8, code & 0xFF}).Add(Short(text)).Add({0, 0, 0, 0}));
}
Bytes CloseOk() {
  return Frame(1, Method(20, 41));
}

// Runs `script` frame by frame through `state`; stops at the first error, which it returns.
struct Fed {
  std::string out;
  std::vector<ChannelEvent> events;
  std::optional<Error> error;
  std::size_t framesRead = 0;
};
Fed Feed(ChannelState& state, const Bytes& script, std::size_t maxFrames = SIZE_MAX) {
  Fed run;
  std::span<const std::uint8_t> rest = script.Span();
  while (!rest.empty() && run.framesRead < maxFrames) {
    const FrameParse parse = ParseFrame(rest, 4096);
    EXPECT_EQ(parse.status, FrameStatus::kFrame);
    if (parse.status != FrameStatus::kFrame) break;
    ++run.framesRead;
    run.error = state.OnFrame(parse.frame, run.out, run.events);
    if (run.error) break;
    rest = rest.subspan(parse.consumed);
  }
  return run;
}

template <class T>
std::vector<T> Only(const std::vector<ChannelEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events)
    if (const auto* item = std::get_if<T>(&event)) out.push_back(*item);
  return out;
}

TEST(ChannelState, AssemblesDeliveriesFromHeaderAndBodyFrames) {
  ChannelState state(kChannel);
  state.ExpectConsumer();
  const Bytes script = Bytes{}
                           .Add(ConsumeOk("ctag"))
                           .Add(Deliver("ctag", 7))
                           .Add(Header(11))
                           .Add(Body("hello "))
                           .Add(Body("world"))
                           .Add(Deliver("ctag", 8))
                           .Add(Header(0))
                           .Add(Deliver("gone", 9))  // a consumer never started: dropped
                           .Add(Header(1))
                           .Add(Body("x"));
  const Fed run = Feed(state, script);
  ASSERT_FALSE(run.error) << run.error->text;
  ASSERT_EQ(Only<ConsumerStarted>(run.events).size(), 1u);
  const auto deliveries = Only<Delivery>(run.events);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].body, "hello world");
  EXPECT_EQ(deliveries[0].deliveryTag, 7u);
  EXPECT_EQ(deliveries[0].routingKey, "rk");
  EXPECT_EQ(deliveries[1].body, "");
  EXPECT_EQ(deliveries[1].deliveryTag, 8u);
  EXPECT_TRUE(run.out.empty());
}

// Properties come from the publisher; ones that cannot be decoded cost their own message (rejected
// without requeue, its body read to the end), never the connection or the messages behind it.
TEST(ChannelState, ADeliveryWithUndecodablePropertiesIsRejectedAndTheNextComes) {
  const Bytes headersFlag{0x20, 0};
  struct Case {
    const char* name;
    Bytes header;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"headers nested too deep", HeaderWith(5, Bytes(headersFlag).Add(NestedTable(200))), "hello",
       "field tables nested too deep"},
      {"unknown field type",
       HeaderWith(2, Bytes(headersFlag).Add(Bytes{}.Sized(Bytes{}.Add(Short("k")).Add({'Z', 1})))),
       "ab", "unknown field value type"},
      {"table longer than the frame", HeaderWith(2, Bytes(headersFlag).Add({0, 0, 1, 0, 1})), "ab",
       "a length runs past the end of the frame"},
      {"continuation flag word", HeaderWith(1, Bytes{0, 1, 0, 0}), "x", "malformed frame"},
      {"bytes after the last property", HeaderWith(1, Bytes{0x80, 0}.Add(Short("t")).Add({7})), "x",
       "malformed frame"},
      {"no flag word", HeaderWith(1, Bytes{}), "x", "a length runs past the end of the frame"},
      {"empty body", HeaderWith(0, Bytes(headersFlag).Add(NestedTable(100))), "",
       "field tables nested too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelState state(kChannel);
    state.ExpectConsumer();
    Bytes script = Bytes{}.Add(ConsumeOk("ctag")).Add(Deliver("ctag", 7)).Add(c.header);
    if (!c.body.empty()) script.Add(Body(c.body));
    script.Add(Deliver("ctag", 8)).Add(Header(2)).Add(Body("ok"));
    const Fed run = Feed(state, script);
    ASSERT_FALSE(run.error) << run.error->text;
    EXPECT_EQ(run.out, Reject(7).Text());
    const auto rejected = Only<UndecodableDelivery>(run.events);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].deliveryTag, 7u);
    EXPECT_EQ(rejected[0].consumerTag, "ctag");
    EXPECT_EQ(rejected[0].reason, "message properties cannot be decoded: " + c.reason);
    const auto deliveries = Only<Delivery>(run.events);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].deliveryTag, 8u);
    EXPECT_EQ(deliveries[0].body, "ok");
  }

  // No reject once the channel is closing (only close-ok may follow) or for a consumer that is
  // gone: the broker requeues those when the channel closes.
  const Bytes deep = HeaderWith(0, Bytes(headersFlag).Add(NestedTable(100)));
  ChannelState closing(kChannel);
  Fed run;
  closing.BeginClose(run.out);
  run = Feed(closing, Bytes{}.Add(Deliver("ctag", 1)).Add(deep));
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(run.events.empty());
  ChannelState unknown(kChannel);
  run = Feed(unknown, Bytes{}.Add(Deliver("gone", 1)).Add(deep));
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(run.events.empty());

  // A no-ack consumer's deliveries are settled when sent: a reject would name a tag the broker no
  // longer knows, and it closes the channel for that. The owner is told all the same.
  ChannelState noAck(kChannel);
  noAck.ExpectConsumer(true);
  run = Feed(noAck, Bytes{}
                        .Add(ConsumeOk("board"))
                        .Add(Deliver("board", 1))
                        .Add(deep)
                        .Add(Deliver("board", 2))
                        .Add(Header(2))
                        .Add(Body("ok")));
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(Only<UndecodableDelivery>(run.events).size(), 1u);
  EXPECT_EQ(Only<Delivery>(run.events).size(), 1u);
}

// A body over the consumer's limit is read past in its frames, rejected without requeue and
// reported; one at the limit, and every body of a consumer without a limit, comes through whole.
TEST(ChannelState, BodiesOverTheConsumersLimitAreRejectedWithoutBeingKept) {
  ChannelState state(kChannel);
  state.ExpectConsumer(false, 4);
  state.ExpectConsumer();
  const Fed run = Feed(state, Bytes{}
                                  .Add(ConsumeOk("small"))
                                  .Add(ConsumeOk("any"))
                                  .Add(Deliver("small", 1))
                                  .Add(Header(6))
                                  .Add(Body("abc"))
                                  .Add(Body("def"))
                                  .Add(Deliver("small", 2))
                                  .Add(Header(4))
                                  .Add(Body("abcd"))
                                  .Add(Deliver("any", 3))
                                  .Add(Header(6))
                                  .Add(Body("abcdef")));
  ASSERT_FALSE(run.error) << run.error->text;
  EXPECT_EQ(run.out, Reject(1).Text());
  const auto rejected = Only<UndecodableDelivery>(run.events);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].deliveryTag, 1u);
  EXPECT_TRUE(rejected[0].oversized);
  EXPECT_EQ(rejected[0].reason, "message body of 6 bytes is over the limit of 4 bytes");
  const auto deliveries = Only<Delivery>(run.events);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].body, "abcd");
  EXPECT_EQ(deliveries[1].body, "abcdef");

  // Read past, the body still may not run longer than its header said.
  ChannelState overrun(kChannel);
  overrun.ExpectConsumer(false, 2);
  const Fed broken = Feed(
      overrun,
      Bytes{}.Add(ConsumeOk("small")).Add(Deliver("small", 1)).Add(Header(3)).Add(Body("abcd")));
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->text,
            R"(Exception (501) Reason: "content body longer than its header announced")");
}

// Faults a real broker never sends; each breaks the protocol, so the connection must close with
// the code.
TEST(ChannelState, ContentFaultsAreConnectionErrorsWithTheirCode) {
  struct Case {
    const char* name;
    Bytes script;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"header without a method", Header(1), kUnexpectedFrame, "unexpected content header"},
      {"body without a header", Bytes{}.Add(Deliver("c", 1)).Add(Body("x")), kUnexpectedFrame,
       "unexpected content body"},
      {"method inside content", Bytes{}.Add(Deliver("c", 1)).Add(Header(2)).Add(Ack(1, false)),
       kUnexpectedFrame, "method frame inside a message's content"},
      {"body longer than announced",
       Bytes{}.Add(Deliver("c", 1)).Add(Header(3)).Add(Body("ab")).Add(Body("cd")), kFrameError,
       "content body longer than its header announced"},
      {"header too short for its body size",
       Bytes{}.Add(Deliver("c", 1)).Add(Frame(2, Bytes{0, 60, 0, 0, 0, 0})), kFrameError,
       "a length runs past the end of the frame"},
      {"header of another class",
       Bytes{}.Add(Deliver("c", 1)).Add(Frame(2, Bytes{0, 50, 0, 0}.Add(LongLong(0)).Add({0, 0}))),
       kFrameError, "malformed frame"},
      {"heartbeat type on a channel", Frame(8, Bytes{}), kUnexpectedFrame,
       "unexpected frame type on a channel"},
      {"connection method", Frame(1, Method(10, 60).Add(Short("low"))), kCommandInvalid,
       "connection method on a channel"},
      {"ack outside confirm mode", Ack(1, false), kCommandInvalid,
       "basic.ack on a channel not in confirm mode"},
      {"consume-ok nobody asked for", ConsumeOk("c"), kCommandInvalid,
       "unexpected basic.consume-ok"},
      {"close-ok without close", CloseOk(), kUnexpectedFrame, "unexpected channel.close-ok"},
  };
  for (const Case& c : cases) {
    ChannelState state(kChannel);
    const Fed run = Feed(state, c.script);
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error->code, c.code) << c.name;
    EXPECT_EQ(run.error->text, AmqpError(c.code, c.text).text) << c.name;
  }
}

TEST(ChannelState, ConfirmsComeOutOncePerMessageInPublishOrder) {
  ChannelState state(kChannel);
  EXPECT_EQ(state.Published(), 0u);  // not in confirm mode
  state.ConfirmSelected();
  for (std::uint64_t expected = 1; expected <= 4; ++expected)
    EXPECT_EQ(state.Published(), expected);
  Fed run = Feed(state, Bytes{}.Add(Nack(3)).Add(Ack(2, true)));
  ASSERT_FALSE(run.error);
  state.End(LocalError("connection lost"), run.events);
  const std::vector<Confirmation> expected = {{1, true}, {2, true}, {3, false}, {4, false}};
  EXPECT_EQ(Only<Confirmation>(run.events), expected);
  ASSERT_TRUE(std::holds_alternative<ChannelEnded>(run.events.back()));
  EXPECT_EQ(std::get<ChannelEnded>(run.events.back()).error, LocalError("connection lost"));
}

TEST(ChannelState, WhileClosingOnlyCloseAndCloseOkCount) {
  ChannelState state(kChannel);
  state.ExpectConsumer();
  state.ConfirmSelected();
  (void)state.Published();
  Fed run = Feed(state, ConsumeOk("c"));
  state.BeginClose(run.out);
  state.BeginClose(run.out);  // once
  EXPECT_EQ(run.out,
            Frame(1, Method(20, 40).Add({0, 200}).Add(Short("kthxbai")).Add({0, 0, 0, 0})).Text());
  // In flight before the broker saw the close: read to the end of its content, then dropped.
  run = Feed(state, Bytes{}
                        .Add(Deliver("c", 1))
                        .Add(Header(2))
                        .Add(Body("hi"))
                        .Add(Ack(1, false))
                        .Add(CloseOk()));
  ASSERT_FALSE(run.error) << run.error->text;
  EXPECT_TRUE(Only<Delivery>(run.events).empty());
  EXPECT_EQ(Only<Confirmation>(run.events), (std::vector<Confirmation>{{1, false}}));
  ASSERT_EQ(Only<ChannelEnded>(run.events).size(), 1u);
  EXPECT_FALSE(Only<ChannelEnded>(run.events)[0].error);
  EXPECT_TRUE(state.IsClosed());
}

TEST(ChannelState, TheBrokersCloseIsAnsweredAndEndsTheChannelWithItsReason) {
  ChannelState state(kChannel);
  const Fed run = Feed(state, Close(404, "NOT_FOUND - no exchange 'x'"));
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.out, CloseOk().Text());
  ASSERT_EQ(Only<ChannelEnded>(run.events).size(), 1u);
  EXPECT_EQ(Only<ChannelEnded>(run.events)[0].error, AmqpError(404, "NOT_FOUND - no exchange 'x'"));
}

// The connection lost after each step of a session in turn: whatever was read, the channel ends
// once, last, and every published message is answered exactly once, in order.
TEST(ChannelState, ALossAtEachStepLeavesNoMessageUnansweredOrAnsweredTwice) {
  const Bytes script = Bytes{}
                           .Add(ConsumeOk("c"))
                           .Add(Deliver("c", 1))
                           .Add(Header(4))
                           .Add(Body("ab"))
                           .Add(Body("cd"))
                           .Add(Ack(1, false))
                           .Add(Nack(2))
                           .Add(Ack(3, true))
                           .Add(Close(320, "CONNECTION_FORCED"));
  for (std::size_t step = 0; step <= 9; ++step) {
    ChannelState state(kChannel);
    state.ExpectConsumer();
    state.ConfirmSelected();
    for (int i = 0; i < 4; ++i)
      (void)state.Published();
    Fed run = Feed(state, script, step);
    ASSERT_FALSE(run.error) << "step " << step;
    state.End(LocalError("read from the broker failed: Connection reset by peer"), run.events);
    state.End(LocalError("again"), run.events);  // ends once
    const auto confirmations = Only<Confirmation>(run.events);
    ASSERT_EQ(confirmations.size(), 4u) << "step " << step;
    for (std::uint64_t i = 0; i < 4; ++i)
      EXPECT_EQ(confirmations[i].deliveryTag, i + 1) << "step " << step;
    EXPECT_EQ(Only<ChannelEnded>(run.events).size(), 1u) << "step " << step;
    EXPECT_TRUE(std::holds_alternative<ChannelEnded>(run.events.back())) << "step " << step;
    EXPECT_EQ(Only<Delivery>(run.events).size(), step >= 5 ? 1u : 0u) << "step " << step;
  }
}

// The publisher's window of unconfirmed messages over the channel's confirmations: messages
// published with their sequence numbers, the broker's answers in whatever grouping and order it
// sends them, each message settled once, oldest first.
class ConfirmWindow : public ::testing::Test {
 protected:
  ConfirmWindow() { state.ConfirmSelected(); }

  // Publishes `bodies` while the window has room; what did not fit.
  std::vector<std::string> Publish(const std::vector<std::string>& bodies) {
    std::vector<std::string> left;
    for (const auto& body : bodies) {
      if (window.Full()) {
        left.push_back(body);
        continue;
      }
      EXPECT_TRUE(window.Published(state.Published(), body));
    }
    return left;
  }

  // Feeds `script`, then settles every confirmation it gave: (body, acknowledged) in turn.
  std::vector<std::pair<std::string, bool>> Answer(const Bytes& script) {
    Fed run = Feed(state, script);
    EXPECT_FALSE(run.error);
    return Settle(run.events);
  }
  std::vector<std::pair<std::string, bool>> Lose() {
    std::vector<ChannelEvent> events;
    state.End(LocalError("read from the broker failed: Connection reset by peer"), events);
    return Settle(events);
  }
  std::vector<std::pair<std::string, bool>> Settle(const std::vector<ChannelEvent>& events) {
    std::vector<std::pair<std::string, bool>> settled;
    for (const Confirmation& c : Only<Confirmation>(events)) {
      auto body = window.Settle(c);
      EXPECT_TRUE(body.has_value()) << c.deliveryTag;
      if (body) settled.emplace_back(*body, c.ack);
    }
    return settled;
  }

  using Settled = std::vector<std::pair<std::string, bool>>;
  ChannelState state{kChannel};
  PublishWindow<std::string> window{4};
};

TEST_F(ConfirmWindow, OutOfOrderAndMultipleConfirmsSettleInPublishOrder) {
  EXPECT_EQ(Publish({"a", "b", "c", "d", "e"}), std::vector<std::string>{"e"});
  EXPECT_TRUE(window.Full());
  // Queues answer at their own pace: 3 and 2 first, then 1 and 4 together.
  EXPECT_EQ(Answer(Bytes{}.Add(Ack(3, false)).Add(Ack(2, false))), Settled{});
  EXPECT_TRUE(window.Full());
  EXPECT_EQ(Answer(Ack(4, true)), (Settled{{"a", true}, {"b", true}, {"c", true}, {"d", true}}));
  EXPECT_TRUE(window.Empty());
  EXPECT_EQ(Publish({"e", "f"}), std::vector<std::string>{});
  // An answer repeated or for a tag never published changes nothing.
  EXPECT_EQ(Answer(Bytes{}.Add(Ack(4, false)).Add(Ack(9, false)).Add(Ack(5, false))),
            (Settled{{"e", true}}));
  EXPECT_EQ(window.Oldest(), std::optional<std::uint64_t>(6));
}

TEST_F(ConfirmWindow, ANackSettlesOnlyItsMessageAndTheOnesAfterItStand) {
  Publish({"a", "b", "c", "d"});
  EXPECT_EQ(Answer(Bytes{}.Add(Ack(1, false)).Add(Nack(2))), (Settled{{"a", true}, {"b", false}}));
  EXPECT_EQ(window.Size(), 2u);
  EXPECT_EQ(Answer(Ack(4, true)), (Settled{{"c", true}, {"d", true}}));
}

// A lost link with k messages unconfirmed: each comes out once, as not confirmed, in publish
// order, after those already answered; the window is then empty for the next channel.
TEST_F(ConfirmWindow, ALossWithMessagesUnconfirmedGivesEachBackInOrder) {
  for (std::size_t unconfirmed = 0; unconfirmed <= 4; ++unconfirmed) {
    SCOPED_TRACE(unconfirmed);
    ChannelState fresh(kChannel);
    fresh.ConfirmSelected();
    PublishWindow<std::string> w(4);
    for (const char* body : {"a", "b", "c", "d"})
      ASSERT_TRUE(w.Published(fresh.Published(), body));
    Fed run;
    if (unconfirmed < 4) run = Feed(fresh, Ack(4 - unconfirmed, true));
    fresh.End(LocalError("lost"), run.events);
    Settled settled;
    for (const Confirmation& c : Only<Confirmation>(run.events)) {
      auto body = w.Settle(c);
      ASSERT_TRUE(body.has_value());
      settled.emplace_back(*body, c.ack);
    }
    ASSERT_EQ(settled.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(settled[i].first, std::string(1, static_cast<char>('a' + i)));
      EXPECT_EQ(settled[i].second, i < 4 - unconfirmed);
    }
    EXPECT_TRUE(w.Empty());
  }
}

// A blocked connection (a memory alarm): the broker takes nothing and confirms nothing, so the
// window fills and holds its messages, and nothing more is published; once unblocked every held
// message is confirmed in order and the window takes more.
TEST_F(ConfirmWindow, ABlockedConnectionHoldsAFullWindowAndLosesNothing) {
  EXPECT_EQ(Publish({"a", "b", "c", "d", "e", "f"}), (std::vector<std::string>{"e", "f"}));
  EXPECT_EQ(Answer(Bytes{}), Settled{});
  EXPECT_TRUE(window.Full());
  EXPECT_FALSE(window.Published(99, "x"));
  EXPECT_EQ(window.Size(), 4u);
  EXPECT_EQ(Answer(Bytes{}.Add(Ack(2, true)).Add(Ack(4, true))),
            (Settled{{"a", true}, {"b", true}, {"c", true}, {"d", true}}));
  EXPECT_EQ(Publish({"e", "f"}), std::vector<std::string>{});
  EXPECT_EQ(Lose(), (Settled{{"e", false}, {"f", false}}));
}

}  // namespace
}  // namespace telquist::amqp
