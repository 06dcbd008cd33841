/*
 * Pins the exact JSON text of a device and of its status, including member order, escapes and the
 * newline that ends the text form.
 */
#include "domain/device.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"

namespace telquist::domain {
namespace {

TEST(Device, TextFormIsCompactHtmlSafeJsonAndANewline) {
  const Device device{"101", "A & B", "", "", ""};
  EXPECT_EQ(device.String(),
            "{\"phone_number\":\"101\",\"fullname\":\"A \\u0026 B\",\"location_id\":\"\","
            "\"location_type\":\"\",\"type\":\"\"}\n");
}

TEST(DeviceStatus, WritesEveryMemberInOrder) {
  const DeviceStatus status{"101", "DIALING", {{"U1", "101", {"102", "101"}}}};
  std::string out;
  json::Writer writer(out);
  WriteJSON(writer, status);
  EXPECT_EQ(out, R"({"phone_number":"101","status":"DIALING","calls":[)"
                 R"({"id":"U1","initiator":"101","participants":["102","101"]}]})");

  out.clear();
  json::Writer idle(out);
  // Without calls the member is still written, as an empty array, and the angle brackets show that
  // the phone number is escaped as well.
  WriteJSON(idle, DeviceStatus{"<1>", "IDLE", {}});
  EXPECT_EQ(out, R"({"phone_number":"\u003c1\u003e","status":"IDLE","calls":[]})");
}

// The start-up print-out writes the same records indented.
TEST(DeviceStatus, IndentedForm) {
  std::string out;
  json::Writer writer(out, json::Escape::kHtmlSafe, json::Layout::kIndented);
  // Even in the indented layout an empty list stays "[]" on one line.
  WriteJSON(writer, DeviceStatus{"101", "IDLE", {}});
  EXPECT_EQ(out, "{\n  \"phone_number\": \"101\",\n  \"status\": \"IDLE\",\n  \"calls\": []\n}");
}

}  // namespace
}  // namespace telquist::domain
