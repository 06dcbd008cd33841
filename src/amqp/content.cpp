/*
 * Translates the basic class's content header between bytes and BasicProperties, and lays out the
 * frames of a publish. A 16-bit flag word says which properties follow, and the values carry no
 * names, so DecodeProperties and EncodeContentHeader must keep to the same order. Decoding reports
 * faults as values and separates a broken frame from broken properties. Encoding returns no error,
 * so CheckProperties is the means to reject unfit properties before WritePublishFrames is called.
 */
#include "amqp/content.hpp"

#include <algorithm>

#include "amqp/field_table.hpp"
#include "amqp/frame.hpp"

namespace telquist::amqp {
namespace {

constexpr std::uint16_t kBasicClass = 60;

// Property flag bits, most significant first, in the order the properties are written.
enum : std::uint16_t {
  // The 14 properties fill bits 15 down to 2. A new order here must be matched by the reads and
  // writes below.
  kContentType = 1 << 15,
  kContentEncoding = 1 << 14,
  kHeaders = 1 << 13,
  kDeliveryMode = 1 << 12,
  kPriority = 1 << 11,
  kCorrelationId = 1 << 10,
  kReplyTo = 1 << 9,
  kExpiration = 1 << 8,
  kMessageId = 1 << 7,
  kTimestamp = 1 << 6,
  kType = 1 << 5,
  kUserId = 1 << 4,
  kAppId = 1 << 3,
  kClusterId = 1 << 2,
  kMoreFlags = 1 << 0,
};

// An absent property counts as success and leaves the optional empty. A present one is engaged
// before reading, so a failed read can leave a partial value, which DecodeContentHeader clears.
bool ReadShort(Reader& in, std::uint16_t flags, std::uint16_t bit,
               std::optional<std::string>& out) {
  if ((flags & bit) == 0) return true;
  out.emplace();
  return in.ShortString(*out);
}

bool ReadOctet(Reader& in, std::uint16_t flags, std::uint16_t bit,
               std::optional<std::uint8_t>& out) {
  if ((flags & bit) == 0) return true;
  out.emplace();
  return in.Octet(*out);
}

DecodeFault DecodeProperties(Reader& in, BasicProperties& p) {
  std::uint16_t flags = 0;
  if (!in.Short(flags)) return in.Fault();
  // The basic class has 14 properties; a continuation word would announce ones nobody defines.
  if ((flags & (kMoreFlags | 0x2)) != 0) return DecodeFault::kMalformed;
  // The && chain stops at the first failed read, so no later property is read from the wrong
  // position and in.Fault() describes that failure.
  bool ok = ReadShort(in, flags, kContentType, p.contentType) &&
            ReadShort(in, flags, kContentEncoding, p.contentEncoding);
  // The table sits between content encoding and delivery mode on the wire, so it must be read
  // here, before the chain goes on.
  if (ok && (flags & kHeaders) != 0) ok = ReadFieldTable(in, p.headers.emplace());
  ok = ok && ReadOctet(in, flags, kDeliveryMode, p.deliveryMode) &&
       ReadOctet(in, flags, kPriority, p.priority) &&
       ReadShort(in, flags, kCorrelationId, p.correlationId) &&
       ReadShort(in, flags, kReplyTo, p.replyTo) &&
       ReadShort(in, flags, kExpiration, p.expiration) &&
       ReadShort(in, flags, kMessageId, p.messageId);
  if (ok && (flags & kTimestamp) != 0) ok = in.LongLong(p.timestamp.emplace().seconds);
  ok = ok && ReadShort(in, flags, kType, p.type) && ReadShort(in, flags, kUserId, p.userId) &&
       ReadShort(in, flags, kAppId, p.appId) && ReadShort(in, flags, kClusterId, p.clusterId);
  if (!ok) return in.Fault();
  // Bytes left over mean that flags and values disagree, so they are a fault even though each read
  // succeeded.
  return in.Remaining() == 0 ? DecodeFault::kNone : DecodeFault::kMalformed;
}

}  // namespace

DecodeFault DecodeContentHeader(std::span<const std::uint8_t> payload, ContentHeader& out,
                                DecodeFault& propertiesFault) {
  Reader in(payload);
  std::uint16_t weight = 0;
  // Cleared first so that a ContentHeader used again keeps no properties from the message before.
  out.properties = {};
  propertiesFault = DecodeFault::kNone;
  // The fixed part takes 12 bytes: 2 for the class, 2 for the weight and 8 for the body size. The
  // weight is read only to reach the size.
  if (!in.Short(out.classId) || !in.Short(weight) || !in.LongLong(out.bodySize)) return in.Fault();
  if (out.classId != kBasicClass) return DecodeFault::kMalformed;
  propertiesFault = DecodeProperties(in, out.properties);
  // Drops the properties read before the fault, so the caller sees none and not a part of them.
  // The body size stays valid.
  if (propertiesFault != DecodeFault::kNone) out.properties = {};
  return DecodeFault::kNone;
}

DecodeFault DecodeContentHeader(std::span<const std::uint8_t> payload, ContentHeader& out) {
  DecodeFault propertiesFault = DecodeFault::kNone;
  const DecodeFault fault = DecodeContentHeader(payload, out, propertiesFault);
  // The frame's own fault goes first; when there is one, the properties were not read at all.
  return fault != DecodeFault::kNone ? fault : propertiesFault;
}

void EncodeContentHeader(Writer& out, std::uint64_t bodySize, const BasicProperties& p) {
  // The flag word precedes the values, so it is gathered in full before anything is written.
  // Content type and delivery mode alone give 0x8000 | 0x1000 = 0x9000.
  std::uint16_t flags = 0;
  const auto mark = [&flags](bool present, std::uint16_t bit) {
    if (present) flags = static_cast<std::uint16_t>(flags | bit);
  };
  mark(p.contentType.has_value(), kContentType);
  mark(p.contentEncoding.has_value(), kContentEncoding);
  mark(p.headers.has_value(), kHeaders);
  mark(p.deliveryMode.has_value(), kDeliveryMode);
  mark(p.priority.has_value(), kPriority);
  mark(p.correlationId.has_value(), kCorrelationId);
  mark(p.replyTo.has_value(), kReplyTo);
  mark(p.expiration.has_value(), kExpiration);
  mark(p.messageId.has_value(), kMessageId);
  mark(p.timestamp.has_value(), kTimestamp);
  mark(p.type.has_value(), kType);
  mark(p.userId.has_value(), kUserId);
  mark(p.appId.has_value(), kAppId);
  mark(p.clusterId.has_value(), kClusterId);

  out.Short(kBasicClass);
  // The weight field, which the protocol requires to be zero.
  out.Short(0);
  out.LongLong(bodySize);
  out.Short(flags);
  // From here the order must follow the flag bits from high to low, or the receiver assigns values
  // to the wrong properties.
  if (p.contentType) out.ShortString(*p.contentType);
  if (p.contentEncoding) out.ShortString(*p.contentEncoding);
  if (p.headers) WriteFieldTable(out, *p.headers);
  if (p.deliveryMode) out.Octet(*p.deliveryMode);
  if (p.priority) out.Octet(*p.priority);
  if (p.correlationId) out.ShortString(*p.correlationId);
  if (p.replyTo) out.ShortString(*p.replyTo);
  if (p.expiration) out.ShortString(*p.expiration);
  if (p.messageId) out.ShortString(*p.messageId);
  if (p.timestamp) out.LongLong(p.timestamp->seconds);
  if (p.type) out.ShortString(*p.type);
  if (p.userId) out.ShortString(*p.userId);
  if (p.appId) out.ShortString(*p.appId);
  if (p.clusterId) out.ShortString(*p.clusterId);
}

std::optional<std::string> CheckProperties(const BasicProperties& p) {
  for (const auto* text :
       {&p.contentType, &p.contentEncoding, &p.correlationId, &p.replyTo, &p.expiration,
        &p.messageId, &p.type, &p.userId, &p.appId, &p.clusterId}) {
    // A short string stores its length in one byte, so 255 is the most it can hold. Unset
    // properties are skipped, and an empty string passes.
    if (*text && (*text)->size() > 0xFF) return "message property longer than 255 bytes";
  }
  if (p.headers) return CheckFieldTable(*p.headers);
  return std::nullopt;
}

void WritePublishFrames(Writer& out, std::uint16_t channel, std::uint32_t frameMax,
                        const BasicPublish& method, const BasicProperties& properties,
                        std::string_view body) {
  // BeginFrame returns a position that the matching EndFrame needs, so each frame must be ended
  // before the next begins.
  std::size_t frame = BeginFrame(out, kFrameMethod, channel);
  EncodeMethod(out, method);
  EndFrame(out, frame);

  frame = BeginFrame(out, kFrameHeader, channel);
  // The header announces the whole body size, which is how the receiver knows when the body frames
  // are complete.
  EncodeContentHeader(out, body.size(), properties);
  EndFrame(out, frame);

  // A frame-max too small to carry any body byte cannot come from a broker that keeps the
  // 4096-byte minimum; one byte per frame still keeps every frame within it.
  std::size_t chunk = frameMax == 0
                          ? std::max<std::size_t>(body.size(), 1)
                          : std::max<std::size_t>(frameMax, kFrameOverhead + 1) - kFrameOverhead;
  // The chunk is at least 1, so the loop always advances. substr shortens the last piece: a body
  // of two chunks and one byte makes three frames, the last carrying one byte.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    frame = BeginFrame(out, kFrameBody, channel);
    out.Raw(body.substr(at, chunk));
    EndFrame(out, frame);
  }
}

}  // namespace telquist::amqp
