/*
 * Checks how DecodeMessage turns a routing key, an operation code and a JSON body into a typed
 * message. The operation code picks the kind, the key yields the site, and the body fills the
 * variant in content. The tests go through each known kind, then unknown codes, then refused keys
 * and bodies with their exact error texts. A decoded message is read only after has_value has been
 * asserted.
 */
#include "messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telquist::board {
namespace {

// Shared by the device rows below. Its site is the part up to "pbx.4"; the rest names the device
// and the topic.
constexpr std::string_view kStatusKey = "c.1.n.2.p.3.pbx.4.d.101.device_status";

TEST(BoardMessagesTest, DecodesTheThreeKindsTheServicePublishes) {
  const auto status = DecodeMessage(
      kStatusKey, kOpDeviceStatus,
      R"({"phone_number":"101","status":"DIALING","calls":[{"id":"17.1","initiator":"101",)"
      R"("participants":["102","101"]}]})");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->site, "c.1.n.2.p.3.pbx.4");
  // std::get throws if content holds another alternative, so this line also checks that the right
  // kind was chosen.
  const auto& record = std::get<StatusMessage>(status->content).status;
  EXPECT_EQ(record.phoneNumber, "101");
  EXPECT_EQ(record.status, "DIALING");
  ASSERT_EQ(record.calls.size(), 1u);
  EXPECT_EQ(record.calls[0].id, "17.1");
  // The order of the participants in the body is kept.
  EXPECT_EQ(record.calls[0].participants, (std::vector<std::string>{"102", "101"}));

  const auto topology =
      DecodeMessage("c.-1.n.2.p.3.pbx.4.topology", kOpTopology,
                    R"({"devices":[{"phone_number":"101","fullname":"Alice","location_id":"1",)"
                    R"("location_type":"BOOTH","type":"SIP"}]})");
  ASSERT_TRUE(topology.has_value()) << topology.error();
  // A negative number in the key is accepted and stays in the site as written.
  EXPECT_EQ(topology->site, "c.-1.n.2.p.3.pbx.4");
  EXPECT_EQ(std::get<TopologyMessage>(topology->content).devices[0].fullname, "Alice");

  const auto full = DecodeMessage(
      "c.1.n.2.p.3.pbx.4.fullinfo", kOpFullInfo,
      R"({"devices":[],"devices_status":{"20":{"phone_number":"20","status":"IDLE","calls":[]}}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  // The devices_status object, keyed by phone number, arrives as a list of records, so the entry
  // "20" is found by index and carries its number in phoneNumber.
  EXPECT_EQ(std::get<FullInfoMessage>(full->content).statuses.at(0).phoneNumber, "20");
}

TEST(BoardMessagesTest, DecodesAnAvailability) {
  const auto availability =
      DecodeMessage("c.1.n.2.p.3.pbx.4.d.103.device_availability", kOpDeviceAvailability,
                    R"({"phone_number":"103","available":false,"reason":"unreachable",)"
                    R"("since":"2026-12-15T02:51:24.279Z"})");
  ASSERT_TRUE(availability.has_value()) << availability.error();
  // The body also carries a "since" time, which does not stop the message from being decoded.
  const auto& record = std::get<AvailabilityMessage>(availability->content).availability;
  EXPECT_EQ(record.phoneNumber, "103");
  EXPECT_FALSE(record.available);
  EXPECT_EQ(record.reason, "unreachable");
}

TEST(BoardMessagesTest, MessagesOfOtherKindsAreNotRead) {
  // Neither the key nor the body would pass the checks for a known kind, yet the result is a
  // value. An unknown code must be recognised before either of them is examined.
  const auto other = DecodeMessage("anything", "REQ_PBX_GET_FULLINFO", "\xFF not json");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(std::holds_alternative<OtherMessage>(other->content));
  // An empty code counts as unknown too, even when the key ends in device_status.
  EXPECT_TRUE(std::holds_alternative<OtherMessage>(DecodeMessage(kStatusKey, "", "{}")->content));
}

TEST(BoardMessagesTest, RefusesBodiesAndKeysOfAnotherShape) {
  // A field that is missing and one of the wrong type give the same text, as the two phone_number
  // rows show. An array element or status entry that is not an object is reported through its
  // first required field, so calls of [7] gives "id: text expected". Parser errors come through
  // with their offset and no prefix. In the last row the body is all spaces and one byte over the
  // limit; the size error shows that length is checked before parsing.
  const struct {
    std::string_view key;
    std::string_view opcode;
    std::string body;
    std::string error;
  } cases[] = {
      {"d.101.device_status", kOpDeviceStatus, "{}", "routing key of another shape"},
      {"c.1.n.2.p.3.pbx", kOpTopology, R"({"devices":[]})", "routing key of another shape"},
      {"c..n.2.p.3.pbx.4.topology", kOpTopology, R"({"devices":[]})",
       "routing key of another shape"},
      {kStatusKey, kOpDeviceStatus, "[]", "object expected"},
      {kStatusKey, kOpDeviceStatus, "{", "offset 1: member name expected"},
      {kStatusKey, kOpDeviceStatus, R"({"status":"IDLE","calls":[]})",
       "phone_number: text expected"},
      {kStatusKey, kOpDeviceStatus, R"({"phone_number":101,"status":"IDLE","calls":[]})",
       "phone_number: text expected"},
      {kStatusKey, kOpDeviceStatus, R"({"phone_number":"","status":"IDLE","calls":[]})",
       "phone_number: empty"},
      {kStatusKey, kOpDeviceStatus, R"({"phone_number":"1","status":null,"calls":[]})",
       "status: text expected"},
      {kStatusKey, kOpDeviceStatus, R"({"phone_number":"1","status":"IDLE","calls":{}})",
       "calls: array expected"},
      {kStatusKey, kOpDeviceAvailability, R"({"phone_number":"1","available":"no","reason":""})",
       "available: true or false expected"},
      {kStatusKey, kOpDeviceAvailability, R"({"phone_number":"1","available":false})",
       "reason: text expected"},
      {kStatusKey, kOpDeviceStatus, R"({"phone_number":"1","status":"IDLE","calls":[7]})",
       "id: text expected"},
      {kStatusKey, kOpDeviceStatus,
       R"({"phone_number":"1","status":"IDLE","calls":[{"id":"1","initiator":"1"}]})",
       "participants: array expected"},
      {kStatusKey, kOpDeviceStatus,
       R"({"phone_number":"1","status":"IDLE","calls":[{"id":"1","initiator":"1",)"
       R"("participants":[1]}]})",
       "participants: texts expected"},
      {"c.1.n.2.p.3.pbx.4.topology", kOpTopology, R"({"devices":{}})", "devices: array expected"},
      {"c.1.n.2.p.3.pbx.4.topology", kOpTopology, R"({"devices":[{"phone_number":"1"}]})",
       "fullname: text expected"},
      {"c.1.n.2.p.3.pbx.4.fullinfo", kOpFullInfo, R"({"devices":[]})",
       "devices_status: object expected"},
      {"c.1.n.2.p.3.pbx.4.fullinfo", kOpFullInfo,
       R"({"devices":[],"devices_status":{"1":{"phone_number":"2","status":"IDLE","calls":[]}}})",
       "devices_status: key and phone_number differ"},
      {"c.1.n.2.p.3.pbx.4.fullinfo", kOpFullInfo, R"({"devices":[],"devices_status":{"1":"IDLE"}})",
       "phone_number: text expected"},
      {kStatusKey, kOpDeviceStatus, std::string(kMaxBodySize + 1, ' '), "body too large"},
  };
  // Every row has to fail with exactly its own text, so a change in the order of the checks can
  // break a row even if the body is still refused.
  for (const auto& c : cases) {
    const auto message = DecodeMessage(c.key, c.opcode, c.body);
    // The body is cut to 80 characters so that the oversized row does not flood the test output.
    ASSERT_FALSE(message.has_value()) << c.body.substr(0, 80);
    EXPECT_EQ(message.error(), c.error) << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace telquist::board
