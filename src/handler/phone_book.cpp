#include "handler/phone_book.hpp"

#include "json/writer.hpp"

namespace telquist::handler {

using core::LogField;

asio::awaitable<void> CheckPhoneBook(asterisk::PBX& pbx, repository::PBXRepository& repo,
                                     const core::Logger& logger) {
  // One list taken up front: removals during the walk change neither who is asked nor how often.
  const std::vector<domain::Device> devices = repo.Devices();
  for (const auto& device : devices) {
    if (co_await pbx.CheckEndpoint(device.PhoneNumber)) continue;
    logger.Info(kUnknownEndpoint, LogField::String("phone-number", device.PhoneNumber),
                LogField::String("fullname", device.Fullname),
                LogField::String("location-id", device.LocationID),
                LogField::String("location-type", device.LocationType),
                LogField::String("type", device.Type));
    (void)repo.RemoveDevice(device);
  }
}

std::string DevicesJSON(const std::vector<domain::Device>& devices) {
  std::string out;
  json::Writer writer(out, json::Escape::kHtmlSafe, json::Layout::kIndented);
  writer.BeginArray();
  for (const auto& device : devices)
    domain::WriteJSON(writer, device);
  writer.EndArray();
  return out;
}

std::string StatusJSON(const repository::StatusTable& statuses) {
  std::string out;
  json::Writer writer(out, json::Escape::kHtmlSafe, json::Layout::kIndented);
  writer.BeginObject();
  for (const auto& [number, status] : statuses) {
    writer.Key(number);
    domain::WriteJSON(writer, status);
  }
  writer.EndObject();
  return out;
}

}  // namespace telquist::handler
