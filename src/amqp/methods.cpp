/*
 * Decodes the payload of received method frames into IncomingMethod and encodes the methods the
 * client sends. DecodeMethod reads the class and method id, finds the entry in kDecoders and lets
 * DecodeInto call the Decode overload for that struct. The table is built at compile time from the
 * variant's alternatives and their kId, so it cannot drift from the variant. Each EncodeMethod
 * writes the ids and then the fields; the order of the calls is the wire format, in both
 * directions.
 */
#include "amqp/methods.hpp"

#include <array>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "amqp/field_table.hpp"

namespace telquist::amqp {
namespace {

// Consecutive bit fields share octets, lowest bit first (AMQP 0-9-1 4.2.5.2).
std::uint8_t Bits(std::initializer_list<bool> bits) {
  // The first flag lands in bit 0: {true, false, true} gives 0b101, or 5. One octet holds eight
  // flags, and the longest list here has five.
  std::uint8_t octet = 0;
  int shift = 0;
  for (bool bit : bits)
    octet = static_cast<std::uint8_t>(octet | ((bit ? 1 : 0) << shift++));
  return octet;
}
bool Bit(std::uint8_t octet, int index) {
  return ((octet >> index) & 1) != 0;
}

// Opens each encoded payload with the pair that DecodeMethod reads first on the other side.
void Id(Writer& out, MethodId id) {
  out.Short(id.classId);
  out.Short(id.methodId);
}

// Serves methods without fields. ConnectionOpenOk and ChannelOpenOk are empty structs as well but
// carry a reserved field on the wire; their own overloads win because a non-template is preferred
// to a template.
template <class T>
bool Decode(Reader&, T&) requires(std::is_empty_v<T>) {
  return true;
}
bool Decode(Reader& in, ConnectionStart& m) {
  // && runs left to right and stops at the first failure, so the fields are taken in wire order
  // and the reader keeps the first fault.
  return in.Octet(m.versionMajor) && in.Octet(m.versionMinor) &&
         ReadFieldTable(in, m.serverProperties) && in.LongString(m.mechanisms) &&
         in.LongString(m.locales);
}
bool Decode(Reader& in, ConnectionTune& m) {
  return in.Short(m.channelMax) && in.Long(m.frameMax) && in.Short(m.heartbeat);
}
bool Decode(Reader& in, ConnectionOpenOk&) {
  // Has to be read although it is dropped, or DecodeMethod would find bytes left over and report
  // kMalformed.
  std::string reserved;
  return in.ShortString(reserved);
}
bool Decode(Reader& in, ConnectionClose& m) {
  return in.Short(m.replyCode) && in.ShortString(m.replyText) && in.Short(m.classId) &&
         in.Short(m.methodId);
}
bool Decode(Reader& in, ConnectionBlocked& m) {
  return in.ShortString(m.reason);
}
bool Decode(Reader& in, ChannelOpenOk&) {
  std::string reserved;
  // A long string, unlike the short one in ConnectionOpenOk; the two length prefixes differ in
  // size.
  return in.LongString(reserved);
}
bool Decode(Reader& in, ChannelFlow& m) {
  std::uint8_t bits = 0;
  if (!in.Octet(bits)) return false;
  m.active = Bit(bits, 0);
  return true;
}
bool Decode(Reader& in, ChannelClose& m) {
  return in.Short(m.replyCode) && in.ShortString(m.replyText) && in.Short(m.classId) &&
         in.Short(m.methodId);
}
bool Decode(Reader& in, QueueDeclareOk& m) {
  return in.ShortString(m.queue) && in.Long(m.messageCount) && in.Long(m.consumerCount);
}
bool Decode(Reader& in, QueueDeleteOk& m) {
  return in.Long(m.messageCount);
}
bool Decode(Reader& in, BasicConsumeOk& m) {
  return in.ShortString(m.consumerTag);
}
bool Decode(Reader& in, BasicCancel& m) {
  std::uint8_t bits = 0;
  if (!in.ShortString(m.consumerTag) || !in.Octet(bits)) return false;
  m.noWait = Bit(bits, 0);
  return true;
}
bool Decode(Reader& in, BasicCancelOk& m) {
  return in.ShortString(m.consumerTag);
}
bool Decode(Reader& in, BasicReturn& m) {
  return in.Short(m.replyCode) && in.ShortString(m.replyText) && in.ShortString(m.exchange) &&
         in.ShortString(m.routingKey);
}
bool Decode(Reader& in, BasicDeliver& m) {
  std::uint8_t bits = 0;
  // The flag octet sits between the delivery tag and the exchange, so it must be read here, before
  // the two names.
  if (!in.ShortString(m.consumerTag) || !in.LongLong(m.deliveryTag) || !in.Octet(bits)) {
    return false;
  }
  m.redelivered = Bit(bits, 0);
  return in.ShortString(m.exchange) && in.ShortString(m.routingKey);
}
bool Decode(Reader& in, BasicAck& m) {
  std::uint8_t bits = 0;
  if (!in.LongLong(m.deliveryTag) || !in.Octet(bits)) return false;
  m.multiple = Bit(bits, 0);
  return true;
}
bool Decode(Reader& in, BasicNack& m) {
  std::uint8_t bits = 0;
  if (!in.LongLong(m.deliveryTag) || !in.Octet(bits)) return false;
  m.multiple = Bit(bits, 0);
  // Second flag of the same octet: a value of 2 means requeue without multiple, 3 means both.
  m.requeue = Bit(bits, 1);
  return true;
}

using Decoder = bool (*)(Reader&, IncomingMethod&);
// Pairs a wire id with the function that decodes it, hiding the struct type so that all entries
// fit one array.
struct DecoderEntry {
  MethodId id;
  Decoder decode;
};

// Decodes into a local and moves it to `out` only on success, so a field that cannot be read
// leaves the caller's variant unchanged.
template <class T>
bool DecodeInto(Reader& in, IncomingMethod& out) {
  T method{};
  if (!Decode(in, method)) return false;
  out = std::move(method);
  return true;
}

// A new alternative in IncomingMethod gets its entry here by itself. If it has fields, it does not
// compile without a Decode overload; if it is empty, the template above takes it.
template <std::size_t... I>
constexpr auto MakeDecoders(std::index_sequence<I...>) {
  return std::array<DecoderEntry, sizeof...(I)>{
      DecoderEntry{std::variant_alternative_t<I, IncomingMethod>::kId,
                   &DecodeInto<std::variant_alternative_t<I, IncomingMethod>>}...};
}
constexpr auto kDecoders =
    MakeDecoders(std::make_index_sequence<std::variant_size_v<IncomingMethod>>{});

}  // namespace

// A fault in the result is the only sign of failure. When bytes are left over, `out` already holds
// the decoded method, so callers must look at the fault before they use it.
MethodDecode DecodeMethod(std::span<const std::uint8_t> payload, IncomingMethod& out) {
  MethodDecode result;
  Reader in(payload);
  if (!in.Short(result.id.classId) || !in.Short(result.id.methodId)) {
    // A payload shorter than the four id bytes ends here, with whatever part of the id was read.
    result.fault = in.Fault();
    return result;
  }
  for (const DecoderEntry& entry : kDecoders) {
    if (entry.id != result.id) continue;
    if (!entry.decode(in, out)) {
      result.fault = in.Fault();
    } else if (in.Remaining() != 0) {
      result.fault = DecodeFault::kMalformed;
    }
    return result;
  }
  // Reached only when no entry has this id, which includes methods the client sends but does not
  // take, such as 60, 40.
  result.fault = DecodeFault::kUnknownMethod;
  return result;
}

void EncodeMethod(Writer& out, const ConnectionStartOk& m) {
  Id(out, m.kId);
  WriteFieldTable(out, m.clientProperties);
  out.ShortString(m.mechanism);
  out.LongString(m.response);
  out.ShortString(m.locale);
}
void EncodeMethod(Writer& out, const ConnectionTuneOk& m) {
  Id(out, m.kId);
  out.Short(m.channelMax);
  out.Long(m.frameMax);
  out.Short(m.heartbeat);
}
void EncodeMethod(Writer& out, const ConnectionOpen& m) {
  Id(out, m.kId);
  out.ShortString(m.virtualHost);
  // Two reserved fields close this method: an empty short string and one bit, which still takes a
  // whole octet.
  out.ShortString("");
  out.Octet(0);
}
void EncodeMethod(Writer& out, const ConnectionClose& m) {
  Id(out, m.kId);
  out.Short(m.replyCode);
  out.ShortString(m.replyText);
  out.Short(m.classId);
  out.Short(m.methodId);
}
void EncodeMethod(Writer& out, const ConnectionCloseOk& m) {
  Id(out, m.kId);
}
void EncodeMethod(Writer& out, const ChannelOpen& m) {
  Id(out, m.kId);
  out.ShortString("");
}
void EncodeMethod(Writer& out, const ChannelFlowOk& m) {
  Id(out, m.kId);
  out.Octet(Bits({m.active}));
}
void EncodeMethod(Writer& out, const ChannelClose& m) {
  Id(out, m.kId);
  out.Short(m.replyCode);
  out.ShortString(m.replyText);
  out.Short(m.classId);
  out.Short(m.methodId);
}
void EncodeMethod(Writer& out, const ChannelCloseOk& m) {
  Id(out, m.kId);
}
void EncodeMethod(Writer& out, const ExchangeDeclare& m) {
  Id(out, m.kId);
  // Reserved 16-bit field ahead of the name; the exchange and queue methods below, BasicConsume
  // and BasicPublish have it as well.
  out.Short(0);
  out.ShortString(m.exchange);
  out.ShortString(m.type);
  // The list order fixes the bits: a durable exchange with no other flag gives 2, and noWait alone
  // gives 16.
  out.Octet(Bits({m.passive, m.durable, m.autoDelete, m.internal, m.noWait}));
  WriteFieldTable(out, m.arguments);
}
void EncodeMethod(Writer& out, const ExchangeDelete& m) {
  Id(out, m.kId);
  out.Short(0);
  out.ShortString(m.exchange);
  out.Octet(Bits({m.ifUnused, m.noWait}));
}
void EncodeMethod(Writer& out, const QueueDeclare& m) {
  Id(out, m.kId);
  out.Short(0);
  out.ShortString(m.queue);
  // Not the order of ExchangeDeclare: exclusive is bit 2 and autoDelete bit 3 here, while
  // autoDelete is bit 2 there.
  out.Octet(Bits({m.passive, m.durable, m.exclusive, m.autoDelete, m.noWait}));
  WriteFieldTable(out, m.arguments);
}
void EncodeMethod(Writer& out, const QueueBind& m) {
  Id(out, m.kId);
  out.Short(0);
  out.ShortString(m.queue);
  out.ShortString(m.exchange);
  out.ShortString(m.routingKey);
  out.Octet(Bits({m.noWait}));
  WriteFieldTable(out, m.arguments);
}
void EncodeMethod(Writer& out, const QueueDelete& m) {
  Id(out, m.kId);
  out.Short(0);
  out.ShortString(m.queue);
  // ifEmpty pushes noWait to bit 2, where ExchangeDelete has it in bit 1.
  out.Octet(Bits({m.ifUnused, m.ifEmpty, m.noWait}));
}
void EncodeMethod(Writer& out, const BasicQos& m) {
  Id(out, m.kId);
  out.Long(m.prefetchSize);
  out.Short(m.prefetchCount);
  out.Octet(Bits({m.global}));
}
void EncodeMethod(Writer& out, const BasicConsume& m) {
  Id(out, m.kId);
  out.Short(0);
  out.ShortString(m.queue);
  out.ShortString(m.consumerTag);
  out.Octet(Bits({m.noLocal, m.noAck, m.exclusive, m.noWait}));
  WriteFieldTable(out, m.arguments);
}
void EncodeMethod(Writer& out, const BasicCancel& m) {
  Id(out, m.kId);
  out.ShortString(m.consumerTag);
  out.Octet(Bits({m.noWait}));
}
void EncodeMethod(Writer& out, const BasicCancelOk& m) {
  Id(out, m.kId);
  out.ShortString(m.consumerTag);
}
// Writes the method payload only; the content header and body of the message travel in frames of
// their own.
void EncodeMethod(Writer& out, const BasicPublish& m) {
  Id(out, m.kId);
  out.Short(0);
  out.ShortString(m.exchange);
  out.ShortString(m.routingKey);
  out.Octet(Bits({m.mandatory, m.immediate}));
}
void EncodeMethod(Writer& out, const BasicAck& m) {
  Id(out, m.kId);
  out.LongLong(m.deliveryTag);
  out.Octet(Bits({m.multiple}));
}
void EncodeMethod(Writer& out, const BasicReject& m) {
  Id(out, m.kId);
  out.LongLong(m.deliveryTag);
  // Here requeue is bit 0, because a reject has no multiple flag; in BasicNack it is bit 1.
  out.Octet(Bits({m.requeue}));
}
void EncodeMethod(Writer& out, const BasicNack& m) {
  Id(out, m.kId);
  out.LongLong(m.deliveryTag);
  out.Octet(Bits({m.multiple, m.requeue}));
}
void EncodeMethod(Writer& out, const ConfirmSelect& m) {
  Id(out, m.kId);
  out.Octet(Bits({m.noWait}));
}

}  // namespace telquist::amqp
