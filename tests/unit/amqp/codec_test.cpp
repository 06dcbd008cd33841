/*
 * Checks the AMQP codec at the level of single octets, with no socket or broker. Encoders write
 * through a `Writer` into a string that is compared with bytes spelled out by hand; decoders get
 * such bytes, or an encoder's own output, and their fields or fault code are checked. The
 * hand-written layouts matter because a round trip alone would miss an error that encoder and
 * decoder share. Damaged input is expected to come back as a `DecodeFault`, and a publish is
 * parsed back frame by frame to see how its body was cut.
 */
#include <gtest/gtest.h>

#include "amqp/content.hpp"
#include "amqp/field_table.hpp"
#include "amqp/frame.hpp"
#include "amqp/methods.hpp"
#include "bytes.hpp"

namespace telquist::amqp {
namespace {

using test::Bytes;

// The writer appends to `written` by reference, so the string is complete once `EncodeMethod`
// returns. `Ok()` is checked here because a value that does not fit is reported only there.
template <class M>
std::string Encoded(const M& method) {
  std::string written;
  Writer out(written);
  EncodeMethod(out, method);
  EXPECT_TRUE(out.Ok());
  return written;
}

// A wrong alternative is recorded as a failure and answered with a default `M`, since `std::get`
// would throw and hide the checks that follow. Callers pass a temporary payload, so the returned
// method must own its strings.
template <class M>
M Decoded(const Bytes& payload) {
  IncomingMethod method;
  const MethodDecode decode = DecodeMethod(payload.Span(), method);
  EXPECT_EQ(decode.fault, DecodeFault::kNone) << DescribeFault(decode.fault);
  EXPECT_TRUE(std::holds_alternative<M>(method));
  return std::holds_alternative<M>(method) ? std::get<M>(method) : M{};
}

// Layouts written out from the protocol's method definitions: class id, method id, then the
// fields in order, bits packed low bit first into one octet.
TEST(Methods, EncodeToTheDefinedLayout) {
  // Field widths show in the zeros: 2047 is 0x07FF in two octets, 131072 is 0x00020000 in four,
  // and the heartbeat of 10 takes two.
  EXPECT_EQ(Encoded(ConnectionTuneOk{2047, 131072, 10}),
            (Bytes{0, 10, 0, 31, 0x07, 0xFF, 0, 2, 0, 0, 0, 10}.Text()));
  EXPECT_EQ(Encoded(ConnectionOpen{"/"}), (Bytes{0, 10, 0, 40, 1, '/', 0, 0}.Text()));
  EXPECT_EQ(Encoded(ConnectionClose{200, "kthxbai", 0, 0}),
            (Bytes{0, 10, 0, 50, 0, 200, 7}.Add("kthxbai").Add({0, 0, 0, 0}).Text()));
  EXPECT_EQ(Encoded(ChannelOpen{}), (Bytes{0, 20, 0, 10, 0}.Text()));
  // Durable and exclusive are the second and third flags, bits 1 and 2, hence 0b0110. The four
  // zeros after them are the length of an empty argument table.
  EXPECT_EQ(Encoded(QueueDeclare{"q", false, true, true, false, false, {}}),
            (Bytes{0, 50, 0, 10, 0, 0, 1, 'q', 0b0110, 0, 0, 0, 0}.Text()));
  EXPECT_EQ(Encoded(QueueDeclare{"q", true, false, false, true, true, {}}),
            (Bytes{0, 50, 0, 10, 0, 0, 1, 'q', 0b11001, 0, 0, 0, 0}.Text()));
  // The table length counts the octets after itself: one for the key length, one for 'a', one for
  // the type 'I' and four for the integer make 7. The zero before that length is the no-wait flag
  // octet.
  EXPECT_EQ(
      Encoded(QueueBind{"q", "x", "k", false, {{"a", std::int32_t{1}}}}),
      (Bytes{0, 50, 0, 20, 0, 0, 1, 'q', 1, 'x', 1, 'k', 0, 0, 0, 0, 7, 1, 'a', 'I', 0, 0, 0, 1}
           .Text()));
  EXPECT_EQ(Encoded(BasicQos{0, 10, false}), (Bytes{0, 60, 0, 10, 0, 0, 0, 0, 0, 10, 0}.Text()));
  EXPECT_EQ(Encoded(BasicConsume{"q", "tag", false, false, true, false, {}}),
            (Bytes{0, 60, 0, 20, 0, 0, 1, 'q', 3, 't', 'a', 'g', 0b100, 0, 0, 0, 0}.Text()));
  EXPECT_EQ(Encoded(BasicPublish{"ex", "rk", true, false}),
            (Bytes{0, 60, 0, 40, 0, 0, 2, 'e', 'x', 2, 'r', 'k', 1}.Text()));
  // Eight different octets make a swapped or dropped one visible in the tag.
  EXPECT_EQ(Encoded(BasicAck{0x0102030405060708, true}),
            (Bytes{0, 60, 0, 80, 1, 2, 3, 4, 5, 6, 7, 8, 1}.Text()));
  EXPECT_EQ(Encoded(BasicNack{7, false, true}),
            (Bytes{0, 60, 0, 120, 0, 0, 0, 0, 0, 0, 0, 7, 0b10}.Text()));
  EXPECT_EQ(Encoded(ConfirmSelect{false}), (Bytes{0, 85, 0, 10, 0}.Text()));
}

TEST(Methods, DecodeFromTheDefinedLayout) {
  // The properties table is sized as a whole, while inside it the key has a one-octet length (7)
  // and the 'S' value a four-octet length (8).
  const auto start = Decoded<ConnectionStart>(
      Bytes{0, 10, 0, 10, 0, 9}
          .Sized(Bytes{7}.Add("product").Add({'S', 0, 0, 0, 8}).Add("RabbitMQ"))
          .Sized(Bytes{}.Add("AMQPLAIN PLAIN"))
          .Sized(Bytes{}.Add("en_US")));
  EXPECT_EQ(start.versionMajor, 0);
  EXPECT_EQ(start.versionMinor, 9);
  EXPECT_EQ(start.serverProperties, (FieldTable{{"product", std::string("RabbitMQ")}}));
  EXPECT_EQ(start.mechanisms, "AMQPLAIN PLAIN");
  EXPECT_EQ(start.locales, "en_US");

  const auto tune = Decoded<ConnectionTune>(Bytes{0, 10, 0, 30, 0x07, 0xFF, 0, 2, 0, 0, 0, 60});
  EXPECT_EQ(tune.channelMax, 2047);
  EXPECT_EQ(tune.frameMax, 131072u);
  EXPECT_EQ(tune.heartbeat, 60);

  const auto declareOk =
      Decoded<QueueDeclareOk>(Bytes{0, 50, 0, 11, 5}.Add("amq.x").Add({0, 0, 0, 3, 0, 0, 0, 1}));
  EXPECT_EQ(declareOk.queue, "amq.x");
  EXPECT_EQ(declareOk.messageCount, 3u);
  EXPECT_EQ(declareOk.consumerCount, 1u);

  const auto deliver = Decoded<BasicDeliver>(
      Bytes{0, 60, 0, 60, 1, 'c', 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 'e', 'x', 2, 'r', 'k'});
  EXPECT_EQ(deliver.consumerTag, "c");
  EXPECT_EQ(deliver.deliveryTag, 9u);
  EXPECT_TRUE(deliver.redelivered);
  EXPECT_EQ(deliver.exchange, "ex");
  EXPECT_EQ(deliver.routingKey, "rk");

  // The reply code is 0x0194, which is 256 + 148 = 404; the last four octets name the class and
  // method that caused the close.
  const auto close =
      Decoded<ChannelClose>(Bytes{0, 20, 0, 40, 0x01, 0x94, 4}.Add("gone").Add({0, 60, 0, 40}));
  EXPECT_EQ(close.replyCode, 404);
  EXPECT_EQ(close.replyText, "gone");
  EXPECT_EQ(close.classId, 60);
  EXPECT_EQ(close.methodId, 40);

  const auto cancel = Decoded<BasicCancel>(Bytes{0, 60, 0, 30, 1, 'c', 1});
  EXPECT_EQ(cancel.consumerTag, "c");
  EXPECT_TRUE(cancel.noWait);
  // These results are dropped on purpose: `Decoded` itself checks the fault and the method's type.
  // The trailing zeros are empty strings, with a one-octet length for connection.open-ok and a
  // four-octet length for channel.open-ok.
  Decoded<ConfirmSelectOk>(Bytes{0, 85, 0, 11});
  Decoded<ConnectionOpenOk>(Bytes{0, 10, 0, 41, 0});
  Decoded<ChannelOpenOk>(Bytes{0, 20, 0, 11, 0, 0, 0, 0});
}

// Methods that travel both ways come back as they were sent.
TEST(Methods, RoundTrip) {
  const auto ack = Decoded<BasicAck>(Bytes{}.Add(Encoded(BasicAck{42, true})));
  EXPECT_EQ(ack.deliveryTag, 42u);
  EXPECT_TRUE(ack.multiple);
  const auto nack = Decoded<BasicNack>(Bytes{}.Add(Encoded(BasicNack{43, true, true})));
  EXPECT_EQ(nack.deliveryTag, 43u);
  EXPECT_TRUE(nack.multiple);
  EXPECT_TRUE(nack.requeue);
  const auto close =
      Decoded<ConnectionClose>(Bytes{}.Add(Encoded(ConnectionClose{320, "r", 10, 50})));
  EXPECT_EQ(close.replyCode, 320);
  EXPECT_EQ(close.replyText, "r");
  EXPECT_EQ(close.classId, 10);
  EXPECT_EQ(close.methodId, 50);
}

TEST(Methods, RefusesWhatIsNotAMethodItTakes) {
  // In turn: a class id with no method id, a method number that class 60 lacks, an ack cut inside
  // its eight-octet tag, a complete ack with one octet left over, and a table entry of type '?'.
  const std::pair<Bytes, DecodeFault> cases[] = {
      {Bytes{0, 10}, DecodeFault::kTruncated},
      {Bytes{0, 60, 0, 99}, DecodeFault::kUnknownMethod},
      {Bytes{0, 60, 0, 80, 0, 0, 0}, DecodeFault::kTruncated},
      {Bytes{0, 60, 0, 80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xAA}, DecodeFault::kMalformed},
      {Bytes{0, 10, 0, 10, 0, 9, 0, 0, 0, 3, 1, 'k', '?'}, DecodeFault::kUnknownFieldType},
  };
  for (const auto& [payload, fault] : cases) {
    IncomingMethod method;
    EXPECT_EQ(DecodeMethod(payload.Span(), method).fault, fault);
  }
  // Every truncation of a real method is a fault, never a crash.
  const std::string deliver =
      Bytes{0, 60, 0, 60, 1, 'c', 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 'e', 'x', 2, 'r', 'k'}.Text();
  // The loop stops short of the full 21 octets, which would decode. Even at 20 the routing key
  // announces two octets and has one, so the cut is noticed.
  for (std::size_t size = 0; size < deliver.size(); ++size) {
    IncomingMethod method;
    EXPECT_EQ(DecodeMethod(test::AsBytes(deliver).first(size), method).fault,
              DecodeFault::kTruncated)
        << size;
  }
}

// Shared by the round-trip, truncation and length tests. A property added to `BasicProperties` has
// to be set here too, or the round trip will not exercise it.
BasicProperties AllProperties() {
  BasicProperties p;
  p.contentType = "application/json";
  p.contentEncoding = "utf-8";
  // `amqp::Bytes` is qualified because plain `Bytes` means the test helper in this namespace.
  p.headers = FieldTable{{"opcode", std::string("X")}, {"b", amqp::Bytes{"\x01"}}};
  p.deliveryMode = 2;
  p.priority = 5;
  p.correlationId = "c";
  p.replyTo = "r";
  p.expiration = "60000";
  p.messageId = "m";
  p.timestamp = Timestamp{1700000000};
  p.type = "t";
  p.userId = "guest";
  p.appId = "a";
  p.clusterId = "cl";
  return p;
}

// The body size takes eight octets, and 300 is 0x012C. The flag word 0x9000 is 0x8000 + 0x1000,
// and the values follow from the highest flag down.
TEST(ContentHeader, Layout) {
  BasicProperties p;
  p.contentType = "a";
  p.deliveryMode = 1;
  std::string written;
  Writer out(written);
  EncodeContentHeader(out, 300, p);
  // class 60, weight 0, body size 300, flags: content-type (bit 15) and delivery-mode (bit 12).
  EXPECT_EQ(written, (Bytes{0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x2C, 0x90, 0x00, 1, 'a', 1}.Text()));
}

// The two extremes are covered: all flags set, and a flag word of zero with nothing after it.
TEST(ContentHeader, RoundTripsEveryProperty) {
  for (const BasicProperties& properties : {AllProperties(), BasicProperties{}}) {
    std::string written;
    Writer out(written);
    EncodeContentHeader(out, 12345, properties);
    ContentHeader header;
    ASSERT_EQ(DecodeContentHeader(test::AsBytes(written), header), DecodeFault::kNone);
    EXPECT_EQ(header.classId, 60);
    EXPECT_EQ(header.bodySize, 12345u);
    EXPECT_EQ(header.properties, properties);
  }
}

// A cut that falls exactly between two properties is caught as well, because the flag word has
// already promised the ones that are missing.
TEST(ContentHeader, EveryTruncationIsAFault) {
  std::string written;
  Writer out(written);
  EncodeContentHeader(out, 1, AllProperties());
  for (std::size_t size = 0; size < written.size(); ++size) {
    ContentHeader header;
    EXPECT_EQ(DecodeContentHeader(test::AsBytes(written).first(size), header),
              DecodeFault::kTruncated)
        << size;
  }
  // Bit 0 of the flag word announces a further flag word. The fault is malformed, not truncated,
  // although the input ends right there.
  ContentHeader header;
  EXPECT_EQ(DecodeContentHeader(Bytes{0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}.Span(), header),
            DecodeFault::kMalformed);  // a continuation flag word nobody defines
}

// A short string's length is one octet, so 255 is the longest that fits and 256 the first that
// must be refused.
TEST(ContentHeader, CheckRefusesPropertiesTooLongForTheWire) {
  BasicProperties p;
  p.messageId = std::string(256, 'm');
  EXPECT_EQ(CheckProperties(p), "message property longer than 255 bytes");
  // Cleared so that the long table key is the only thing left to complain about.
  p.messageId.reset();
  p.headers = FieldTable{{std::string(256, 'k'), true}};
  EXPECT_EQ(CheckProperties(p), "field table key longer than 255 bytes");
  EXPECT_EQ(CheckProperties(AllProperties()), std::nullopt);
}

// The limit of 4096 covers the whole frame. Type, channel, size and end octet take 1 + 2 + 4 + 1 =
// 8, leaving 4088 for payload, so 10000 octets split into 4088, 4088 and 1824.
TEST(Publish, BodyIsCutToFrameMax) {
  const std::string body(10000, 'b');
  std::string written;
  Writer out(written);
  WritePublishFrames(out, 3, 4096, BasicPublish{"x", "k"}, BasicProperties{}, body);
  ASSERT_TRUE(out.Ok());

  std::vector<std::pair<std::uint8_t, std::size_t>> frames;
  std::string received;
  for (std::span<const std::uint8_t> rest = test::AsBytes(written); !rest.empty();) {
    const FrameParse parse = ParseFrame(rest, 4096);
    // Stops the test on a bad parse, since `consumed` is what moves the loop forward.
    ASSERT_EQ(parse.status, FrameStatus::kFrame);
    EXPECT_EQ(parse.frame.channel, 3);
    frames.emplace_back(parse.frame.type, parse.frame.payload.size());
    if (parse.frame.type == kFrameBody)
      received.append(parse.frame.payload.begin(), parse.frame.payload.end());
    rest = rest.subspan(parse.consumed);
  }
  // One method, one header and three body frames; an assertion, because the lines below index into
  // the vector.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].first, kFrameMethod);
  EXPECT_EQ(frames[1].first, kFrameHeader);
  EXPECT_EQ(frames[2], (std::pair<std::uint8_t, std::size_t>{kFrameBody, 4088}));
  EXPECT_EQ(frames[3], (std::pair<std::uint8_t, std::size_t>{kFrameBody, 4088}));
  EXPECT_EQ(frames[4], (std::pair<std::uint8_t, std::size_t>{kFrameBody, 1824}));
  EXPECT_EQ(received, body);

  std::string empty;
  Writer emptyOut(empty);
  WritePublishFrames(emptyOut, 3, 4096, BasicPublish{"x", "k"}, BasicProperties{}, "");
  std::size_t count = 0;
  for (std::span<const std::uint8_t> rest = test::AsBytes(empty); !rest.empty(); ++count) {
    rest = rest.subspan(ParseFrame(rest, 4096).consumed);
  }
  EXPECT_EQ(count, 2u);  // method and header: an empty body has no body frame
}

// The writer does not throw on a 256-octet exchange name; the failure shows only in `Ok()`, so a
// caller has to ask before using what was written.
TEST(Writer, RefusesShortStringsThatDoNotFit) {
  std::string written;
  Writer out(written);
  EncodeMethod(out, BasicPublish{std::string(256, 'x'), "k"});
  EXPECT_FALSE(out.Ok());
}

}  // namespace
}  // namespace telquist::amqp
