/*
 * Defines the AMQP methods as plain structs, together with the calls that turn them into payload
 * bytes and back. Each struct carries its wire id as kId, which the encoders write and the decoder
 * table is built from. Received methods are the alternatives of IncomingMethod, while methods to
 * send each have an EncodeMethod overload; a few, such as ConnectionClose and BasicAck, are in
 * both sets. Framing is not done here: the bytes belong between BeginFrame and EndFrame.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "amqp/field_value.hpp"
#include "amqp/wire.hpp"

namespace telquist::amqp {

// The methods the client sends or takes, one struct each, fields in wire order (AMQP 0-9-1
// section 1). Reserved fields are written as their zero value and skipped when read.
struct MethodId {
  // The class comes first on the wire, so kId{10, 40} is written as the bytes 00 0A 00 28.
  std::uint16_t classId = 0;
  std::uint16_t methodId = 0;
  friend bool operator==(const MethodId&, const MethodId&) = default;
};

// connection (class 10)
struct ConnectionStart {
  // Static, so it takes no room in the struct, and a method without fields stays an empty type,
  // which the decoder relies on.
  static constexpr MethodId kId{10, 10};
  std::uint8_t versionMajor = 0;
  std::uint8_t versionMinor = 0;
  FieldTable serverProperties;
  // One string with the names separated by spaces, as is `locales`; the client answers with a
  // single choice from each.
  std::string mechanisms;
  std::string locales;
};
struct ConnectionStartOk {
  static constexpr MethodId kId{10, 11};
  FieldTable clientProperties;
  std::string mechanism;
  // Goes out as a long string, so it may hold arbitrary bytes, including the zero bytes that PLAIN
  // puts between its parts.
  std::string response;
  std::string locale;
};
struct ConnectionTune {
  static constexpr MethodId kId{10, 30};
  // In both tune methods 0 means no limit for channelMax and frameMax, and no heartbeats for
  // `heartbeat`, which counts seconds.
  std::uint16_t channelMax = 0;
  std::uint32_t frameMax = 0;
  std::uint16_t heartbeat = 0;
};
struct ConnectionTuneOk {
  static constexpr MethodId kId{10, 31};
  std::uint16_t channelMax = 0;
  std::uint32_t frameMax = 0;
  std::uint16_t heartbeat = 0;
};
struct ConnectionOpen {
  static constexpr MethodId kId{10, 40};
  std::string virtualHost;
};
struct ConnectionOpenOk {
  static constexpr MethodId kId{10, 41};
};
struct ConnectionClose {
  static constexpr MethodId kId{10, 50};
  std::uint16_t replyCode = 0;
  std::string replyText;
  // With methodId, names the method that caused the close; both are 0 when no particular method
  // did.
  std::uint16_t classId = 0;
  std::uint16_t methodId = 0;
};
struct ConnectionCloseOk {
  static constexpr MethodId kId{10, 51};
};
// A RabbitMQ extension: the broker has stopped taking publishes from this connection until
// ConnectionUnblocked arrives.
struct ConnectionBlocked {
  static constexpr MethodId kId{10, 60};
  std::string reason;
};
struct ConnectionUnblocked {
  static constexpr MethodId kId{10, 61};
};

// channel (class 20)
struct ChannelOpen {
  static constexpr MethodId kId{20, 10};
};
struct ChannelOpenOk {
  static constexpr MethodId kId{20, 11};
};
struct ChannelFlow {
  static constexpr MethodId kId{20, 20};
  // True asks the peer to go on sending content, false to pause; ChannelFlowOk repeats the value
  // as confirmation.
  bool active = false;
};
struct ChannelFlowOk {
  static constexpr MethodId kId{20, 21};
  bool active = false;
};
// Same fields as ConnectionClose, but it ends one channel and leaves the connection open.
struct ChannelClose {
  static constexpr MethodId kId{20, 40};
  std::uint16_t replyCode = 0;
  std::string replyText;
  std::uint16_t classId = 0;
  std::uint16_t methodId = 0;
};
struct ChannelCloseOk {
  static constexpr MethodId kId{20, 41};
};

// exchange (class 40)
struct ExchangeDeclare {
  static constexpr MethodId kId{40, 10};
  std::string exchange;
  std::string type;
  // With passive set, the broker only checks that the exchange exists and creates nothing.
  bool passive = false;
  bool durable = false;
  bool autoDelete = false;
  bool internal = false;
  // Tells the broker to send no -ok reply, here and in the other methods that have it, so a caller
  // that sets it must not wait for one.
  bool noWait = false;
  FieldTable arguments;
};
struct ExchangeDeclareOk {
  static constexpr MethodId kId{40, 11};
};
struct ExchangeDelete {
  static constexpr MethodId kId{40, 20};
  std::string exchange;
  bool ifUnused = false;
  bool noWait = false;
};
struct ExchangeDeleteOk {
  static constexpr MethodId kId{40, 21};
};

// queue (class 50)
struct QueueDeclare {
  static constexpr MethodId kId{50, 10};
  std::string queue;
  bool passive = false;
  bool durable = false;
  // Declared before autoDelete because that is the order of the bits, unlike in ExchangeDeclare.
  bool exclusive = false;
  bool autoDelete = false;
  bool noWait = false;
  FieldTable arguments;
};
struct QueueDeclareOk {
  static constexpr MethodId kId{50, 11};
  // The name to use from now on: when the declare had an empty name, this is the one the broker
  // made up.
  std::string queue;
  std::uint32_t messageCount = 0;
  std::uint32_t consumerCount = 0;
};
struct QueueBind {
  static constexpr MethodId kId{50, 20};
  std::string queue;
  std::string exchange;
  std::string routingKey;
  bool noWait = false;
  FieldTable arguments;
};
struct QueueBindOk {
  static constexpr MethodId kId{50, 21};
};
struct QueueDelete {
  static constexpr MethodId kId{50, 40};
  std::string queue;
  bool ifUnused = false;
  bool ifEmpty = false;
  bool noWait = false;
};
struct QueueDeleteOk {
  static constexpr MethodId kId{50, 41};
  std::uint32_t messageCount = 0;
};

// basic (class 60)
struct BasicQos {
  static constexpr MethodId kId{60, 10};
  // Counted in octets, whereas prefetchCount counts messages; 0 means no limit in either.
  std::uint32_t prefetchSize = 0;
  std::uint16_t prefetchCount = 0;
  // In RabbitMQ false applies the limit to each new consumer on the channel, and true shares it
  // among all of the channel's consumers.
  bool global = false;
};
struct BasicQosOk {
  static constexpr MethodId kId{60, 11};
};
struct BasicConsume {
  static constexpr MethodId kId{60, 20};
  std::string queue;
  // May be empty, in which case the broker picks a tag and returns it in BasicConsumeOk.
  std::string consumerTag;
  bool noLocal = false;
  // True means the broker expects no acknowledgements and counts a message as settled once it is
  // sent.
  bool noAck = false;
  bool exclusive = false;
  bool noWait = false;
  FieldTable arguments;
};
struct BasicConsumeOk {
  static constexpr MethodId kId{60, 21};
  std::string consumerTag;
};
// Goes both ways: the client ends a consumer with it, and RabbitMQ sends it when a consumer ends
// on the broker's side, for example because its queue was deleted.
struct BasicCancel {
  static constexpr MethodId kId{60, 30};
  std::string consumerTag;
  bool noWait = false;
};
struct BasicCancelOk {
  static constexpr MethodId kId{60, 31};
  std::string consumerTag;
};
struct BasicPublish {
  static constexpr MethodId kId{60, 40};
  std::string_view exchange;  // views: publishing copies nothing but the bytes onto the wire
  // Both strings must stay alive until EncodeMethod has returned.
  std::string_view routingKey;
  // Asks for a message that reaches no queue to come back as BasicReturn instead of being dropped.
  bool mandatory = false;
  bool immediate = false;
};
struct BasicReturn {
  static constexpr MethodId kId{60, 50};
  std::uint16_t replyCode = 0;
  std::string replyText;
  std::string exchange;
  std::string routingKey;
};
struct BasicDeliver {
  static constexpr MethodId kId{60, 60};
  std::string consumerTag;
  // Counted per channel, so an acknowledgement must go out on the channel that delivered the
  // message.
  std::uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routingKey;
};
// Sent to acknowledge deliveries, and received as a publisher confirm after ConfirmSelect; then
// the tag numbers the client's own publishes, starting at 1.
struct BasicAck {
  static constexpr MethodId kId{60, 80};
  std::uint64_t deliveryTag = 0;
  // Covers every open tag up to and including this one: with 5, 6 and 7 open, tag 7 with multiple
  // settles all three.
  bool multiple = false;
};
struct BasicReject {
  static constexpr MethodId kId{60, 90};
  std::uint64_t deliveryTag = 0;
  bool requeue = false;
};
// RabbitMQ's extension of BasicReject that can cover several tags; the broker also sends it when
// it could not take charge of a published message.
struct BasicNack {
  static constexpr MethodId kId{60, 120};
  std::uint64_t deliveryTag = 0;
  bool multiple = false;
  bool requeue = false;
};

// confirm (class 85, a RabbitMQ extension)
struct ConfirmSelect {
  static constexpr MethodId kId{85, 10};
  bool noWait = false;
};
struct ConfirmSelectOk {
  static constexpr MethodId kId{85, 11};
};

// Every method the broker may send to this client.
using IncomingMethod =
    std::variant<ConnectionStart, ConnectionTune, ConnectionOpenOk, ConnectionClose,
                 ConnectionCloseOk, ConnectionBlocked, ConnectionUnblocked, ChannelOpenOk,
                 ChannelFlow, ChannelClose, ChannelCloseOk, ExchangeDeclareOk, ExchangeDeleteOk,
                 QueueDeclareOk, QueueBindOk, QueueDeleteOk, BasicQosOk, BasicConsumeOk,
                 BasicCancel, BasicCancelOk, BasicReturn, BasicDeliver, BasicAck, BasicNack,
                 ConfirmSelectOk>;

// Tells whether decoding worked: the variant passed to DecodeMethod may be used only when `fault`
// is kNone.
struct MethodDecode {
  MethodId id;  // as read, also when decoding failed
  DecodeFault fault = DecodeFault::kNone;
};

// Decodes a method frame's payload. Trailing bytes after the last field are a fault.
MethodDecode DecodeMethod(std::span<const std::uint8_t> payload, IncomingMethod& out);

// Writes class id, method id and fields (the payload of a method frame).
void EncodeMethod(Writer& out, const ConnectionStartOk& m);
void EncodeMethod(Writer& out, const ConnectionTuneOk& m);
void EncodeMethod(Writer& out, const ConnectionOpen& m);
void EncodeMethod(Writer& out, const ConnectionClose& m);
void EncodeMethod(Writer& out, const ConnectionCloseOk& m);
void EncodeMethod(Writer& out, const ChannelOpen& m);
void EncodeMethod(Writer& out, const ChannelFlowOk& m);
void EncodeMethod(Writer& out, const ChannelClose& m);
void EncodeMethod(Writer& out, const ChannelCloseOk& m);
void EncodeMethod(Writer& out, const ExchangeDeclare& m);
void EncodeMethod(Writer& out, const ExchangeDelete& m);
void EncodeMethod(Writer& out, const QueueDeclare& m);
void EncodeMethod(Writer& out, const QueueBind& m);
void EncodeMethod(Writer& out, const QueueDelete& m);
void EncodeMethod(Writer& out, const BasicQos& m);
void EncodeMethod(Writer& out, const BasicConsume& m);
void EncodeMethod(Writer& out, const BasicCancel& m);
void EncodeMethod(Writer& out, const BasicCancelOk& m);
void EncodeMethod(Writer& out, const BasicPublish& m);
void EncodeMethod(Writer& out, const BasicAck& m);
void EncodeMethod(Writer& out, const BasicReject& m);
void EncodeMethod(Writer& out, const BasicNack& m);
void EncodeMethod(Writer& out, const ConfirmSelect& m);

}  // namespace telquist::amqp
