/*
 * Writes the domain records as JSON through a streaming writer: each overload appends one complete
 * object, so a DeviceStatus nests its calls by handing the same writer on.
 */
#include "domain/device.hpp"

namespace telquist::domain {

std::string Device::String() const {
  std::string out;
  json::Writer writer(out);
  WriteJSON(writer, *this);
  // Appended to the text directly, once the object is closed.
  out.push_back('\n');
  return out;
}

void WriteJSON(json::Writer& writer, const Device& device) {
  writer.BeginObject()
      .Key("phone_number")
      .String(device.PhoneNumber)
      .Key("fullname")
      .String(device.Fullname)
      .Key("location_id")
      .String(device.LocationID)
      .Key("location_type")
      .String(device.LocationType)
      .Key("type")
      .String(device.Type)
      .EndObject();
}

void WriteJSON(json::Writer& writer, const Call& call) {
  writer.BeginObject().Key("id").String(call.ID).Key("initiator").String(call.Initiator);
  writer.Key("participants").BeginArray();
  // The order carries the roles, as no key names them: 101 calling 102 gives ["102","101"], and an
  // unknown number still takes its place as "".
  for (const std::string& participant : call.Participants)
    writer.String(participant);
  writer.EndArray().EndObject();
}

void WriteJSON(json::Writer& writer, const DeviceStatus& status) {
  writer.BeginObject()
      .Key("phone_number")
      .String(status.PhoneNumber)
      .Key("status")
      .String(status.Status);
  writer.Key("calls").BeginArray();
  for (const Call& call : status.Calls)
    WriteJSON(writer, call);
  writer.EndArray().EndObject();
}

}  // namespace telquist::domain
