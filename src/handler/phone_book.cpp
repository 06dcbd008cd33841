/*
 * Vets the configured devices and renders them as JSON. WarnPhoneBook works on the raw
 * configuration and only logs, before any PBX is asked. CheckPhoneBook later takes the
 * repository's devices and removes those the PBX does not know, so DevicesJSON and StatusJSON,
 * called after it, print what is left.
 */
#include "handler/phone_book.hpp"

#include <algorithm>
#include <map>

#include "json/writer.hpp"

namespace telquist::handler {

using core::LogField;

asio::awaitable<void> CheckPhoneBook(asterisk::PBX& pbx, repository::PBXRepository& repo,
                                     const core::Logger& logger) {
  // One list taken up front: removals during the walk change neither who is asked nor how often.
  const std::vector<domain::Device> devices = repo.Devices();
  // One question is awaited before the next is asked, so the waiting times add up over the
  // devices.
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

void WarnPhoneBook(const core::config::ConfigTree& config, const core::Logger& logger) {
  const core::config::ConfigValue* value = config.ValueAt("devices");
  if (value == nullptr) return;  // refused by Configure
  const auto file = LogField::String("file", config.FilePath());
  const core::config::ConfigValue::List items = core::config::ToList(*value);
  if (items.empty()) {
    logger.Warn(kEmptyPhoneBook, file, LogField::Int("line", value->line));
    return;
  }
  std::map<std::string, int, std::less<>> firstLines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each device as the start will read it; problems of decoding are reported there.
    domain::Device device;
    // A new decoder for each item, whose findings are not read here: the checks below run on
    // whatever it could fill in.
    core::config::Decoder decoder;
    decoder.Value(items[i], device, "devices");
    const auto number = LogField::String("phone-number", device.PhoneNumber);
    const auto name = LogField::String("fullname", device.Fullname);
    const auto line = LogField::Int("line", items[i].line);
    // Skipped before the duplicate check, so two devices without a number are not reported as one
    // number listed twice.
    if (device.PhoneNumber.empty()) {
      logger.Warn(kNoPhoneNumber, name, file, line);
      continue;
    }
    // This only warns: the number still goes on to the duplicate check, so one entry can be logged
    // for both.
    if (!std::all_of(device.PhoneNumber.begin(), device.PhoneNumber.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      logger.Warn(kNotDigits, number, name, file, line);
    }
    const auto [first, added] = firstLines.try_emplace(device.PhoneNumber, items[i].line);
    if (!added) {
      logger.Warn(kListedTwice, number, name, file, line,
                  LogField::Int("first-line", first->second));
    }
  }
}

std::string DevicesJSON(const std::vector<domain::Device>& devices, json::Layout layout) {
  std::string out;
  json::Writer writer(out, json::Escape::kHtmlSafe, layout);
  writer.BeginArray();
  for (const auto& device : devices)
    domain::WriteJSON(writer, device);
  writer.EndArray();
  return out;
}

std::string StatusJSON(const repository::StatusTable& statuses, json::Layout layout) {
  std::string out;
  json::Writer writer(out, json::Escape::kHtmlSafe, layout);
  writer.BeginObject();
  for (const auto& [number, status] : statuses) {
    writer.Key(number);
    domain::WriteJSON(writer, status);
  }
  writer.EndObject();
  return out;
}

}  // namespace telquist::handler
