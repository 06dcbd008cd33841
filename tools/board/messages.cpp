/*
 * Turns a delivery's routing key, opcode and body into a typed Message, or into a text saying what
 * was wrong. DecodeMessage sorts out the opcode, takes the site from the routing key, parses the
 * body as JSON and hands the tree to DecodeContent, which picks the decoder for that opcode.
 * Decoding is all or nothing: one bad field anywhere refuses the whole message, so no half-read
 * record reaches the caller. Members that are not asked for are ignored.
 */
#include "messages.hpp"

#include "json_reader.hpp"

namespace telquist::board {

namespace {

using Failure = std::unexpected<std::string>;

// "c.C.n.N.p.P.pbx.I" followed by a dot: the site part of every routing key the service uses.
std::expected<std::string, std::string> SiteOf(std::string_view routingKey) {
  // Walks the key label by label. "c.1.n.2.p.3.pbx.4.x" gives "c.1.n.2.p.3.pbx.4". The part after
  // a label must not be empty; its characters are not looked at.
  constexpr std::string_view kLabels[] = {"c", "n", "p", "pbx"};
  std::size_t pos = 0;
  for (const std::string_view label : kLabels) {
    const std::size_t labelEnd = routingKey.find('.', pos);
    if (labelEnd == std::string_view::npos || routingKey.substr(pos, labelEnd - pos) != label) {
      return Failure("routing key of another shape");
    }
    const std::size_t numberEnd = routingKey.find('.', labelEnd + 1);
    // The dot after the number is required for the last label too, so a key that stops right after
    // the pbx number is refused.
    if (numberEnd == std::string_view::npos || numberEnd == labelEnd + 1) {
      return Failure("routing key of another shape");
    }
    pos = numberEnd + 1;
  }
  // Here pos is one past the dot behind the last number; the minus one drops that dot.
  return std::string(routingKey.substr(0, pos - 1));
}

// A missing member and one of another type give the same error. Empty text passes, so callers that
// need content test for it themselves.
std::expected<std::string, std::string> Text(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.Member(key);
  if (member == nullptr || member->AsString() == nullptr) {
    return Failure(std::string(key) + ": text expected");
  }
  return *member->AsString();
}

// Null means missing or not an array; an empty array gives a valid pointer. The pointer leads into
// the object passed in.
const JsonValue::Array* ArrayMember(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.Member(key);
  return member == nullptr ? nullptr : member->AsArray();
}

std::expected<CallRecord, std::string> DecodeCall(const JsonValue& value) {
  auto id = Text(value, "id");
  if (!id) return Failure(id.error());
  auto initiator = Text(value, "initiator");
  if (!initiator) return Failure(initiator.error());
  const JsonValue::Array* participants = ArrayMember(value, "participants");
  if (participants == nullptr) return Failure("participants: array expected");
  // Built after the checks on the required members, so moving from id and initiator cannot touch a
  // failed result.
  CallRecord call{std::move(*id), std::move(*initiator), {}};
  for (const JsonValue& participant : *participants) {
    if (participant.AsString() == nullptr) return Failure("participants: texts expected");
    call.participants.push_back(*participant.AsString());
  }
  return call;
}

std::expected<StatusRecord, std::string> DecodeStatus(const JsonValue& value) {
  auto number = Text(value, "phone_number");
  if (!number) return Failure(number.error());
  if (number->empty()) return Failure("phone_number: empty");
  auto status = Text(value, "status");
  if (!status) return Failure(status.error());
  const JsonValue::Array* calls = ArrayMember(value, "calls");
  if (calls == nullptr) return Failure("calls: array expected");
  StatusRecord record{std::move(*number), std::move(*status), {}};
  // An empty list is fine and leaves the record without calls, but a single bad call fails the
  // whole status.
  for (const JsonValue& item : *calls) {
    auto call = DecodeCall(item);
    if (!call) return Failure(call.error());
    record.calls.push_back(std::move(*call));
  }
  return record;
}

std::expected<AvailabilityRecord, std::string> DecodeAvailability(const JsonValue& value) {
  auto number = Text(value, "phone_number");
  if (!number) return Failure(number.error());
  if (number->empty()) return Failure("phone_number: empty");
  const JsonValue* available = value.Member("available");
  // The member has to be a JSON boolean; a number or a text such as "true" is refused.
  if (available == nullptr || available->AsBool() == nullptr) {
    return Failure("available: true or false expected");
  }
  auto reason = Text(value, "reason");
  if (!reason) return Failure(reason.error());
  return AvailabilityRecord{std::move(*number), *available->AsBool(), std::move(*reason)};
}

std::expected<std::vector<DeviceRecord>, std::string> DecodeDevices(const JsonValue& body) {
  const JsonValue::Array* devices = ArrayMember(body, "devices");
  if (devices == nullptr) return Failure("devices: array expected");
  std::vector<DeviceRecord> records;
  for (const JsonValue& device : *devices) {
    auto number = Text(device, "phone_number");
    if (!number) return Failure(number.error());
    if (number->empty()) return Failure("phone_number: empty");
    auto name = Text(device, "fullname");
    if (!name) return Failure(name.error());
    records.push_back({std::move(*number), std::move(*name)});
  }
  return records;
}

// Relies on DecodeMessage to let through four opcodes: after the two device ones are handled,
// anything but kOpTopology is treated as the full snapshot. A new opcode needs its own branch
// before the devices are decoded.
std::expected<Content, std::string> DecodeContent(std::string_view opcode, const JsonValue& body) {
  if (body.AsObject() == nullptr) return Failure("object expected");
  if (opcode == kOpDeviceStatus) {
    auto status = DecodeStatus(body);
    if (!status) return Failure(status.error());
    return StatusMessage{std::move(*status)};
  }
  if (opcode == kOpDeviceAvailability) {
    auto availability = DecodeAvailability(body);
    if (!availability) return Failure(availability.error());
    return AvailabilityMessage{std::move(*availability)};
  }
  // Topology and full info share the device list, so it is decoded once for both.
  auto devices = DecodeDevices(body);
  if (!devices) return Failure(devices.error());
  if (opcode == kOpTopology) return TopologyMessage{std::move(*devices)};

  const JsonValue* table = body.Member("devices_status");
  if (table == nullptr || table->AsObject() == nullptr) {
    return Failure("devices_status: object expected");
  }
  FullInfoMessage full{std::move(*devices), {}};
  for (const auto& [key, value] : *table->AsObject()) {
    auto status = DecodeStatus(value);
    if (!status) return Failure(status.error());
    // The number appears both as key and inside the value, and the two must agree: an entry "101"
    // whose phone_number is "102" refuses the whole snapshot.
    if (status->phoneNumber != key) return Failure("devices_status: key and phone_number differ");
    full.statuses.push_back(std::move(*status));
  }
  return full;
}

}  // namespace

std::expected<Message, std::string> DecodeMessage(std::string_view routingKey,
                                                  std::string_view opcode, std::string_view body) {
  // Other opcodes are a success with an empty site, not an error: neither routing key nor body is
  // examined, so they are not counted as skipped for their shape.
  if (opcode != kOpDeviceStatus && opcode != kOpTopology && opcode != kOpFullInfo &&
      opcode != kOpDeviceAvailability) {
    return Message{{}, OtherMessage{}};
  }
  auto site = SiteOf(routingKey);
  if (!site) return Failure(site.error());
  // Tested before parsing, so an oversized body costs no parsing work or memory for a tree.
  if (body.size() > kMaxBodySize) return Failure("body too large");
  auto json = ParseJson(body);
  if (!json) return Failure(json.error());
  auto content = DecodeContent(opcode, *json);
  if (!content) return Failure(content.error());
  return Message{std::move(*site), std::move(*content)};
}

}  // namespace telquist::board
