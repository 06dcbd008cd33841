#include "replay.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "domain/channel_update.hpp"

namespace telquist::usecase::testing {

std::vector<core::EventMap> ParseSession(std::string_view bytes) {
  std::vector<core::EventMap> messages;
  core::EventMap current;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      if (!current.empty()) messages.push_back(std::move(current));
      current.clear();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    current.insert_or_assign(std::string(line.substr(0, colon)), std::string(value));
  }
  if (!current.empty()) messages.push_back(std::move(current));
  return messages;
}

std::string ReadFixture(const std::string& path) {
  return ReadPath(std::string(TELQUIST_FIXTURES_DIR) + "/" + path);
}

std::string ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

core::Logger WarningsInto(std::vector<std::string>& warnings) {
  core::LoggerOptions options;
  options.level = core::LogLevel::kWarn;
  options.format = core::LogFormat::kJson;
  options.sink = [&warnings](std::string_view line) { warnings.emplace_back(line); };
  return core::Logger::Create(std::move(options));
}

std::vector<domain::Device> PhoneBook() {
  std::vector<domain::Device> devices;
  for (const char* number : {"101", "102", "103"})
    devices.push_back({number, "", "", "", ""});
  return devices;
}

}  // namespace

Replay::Replay()
    : logger(WarningsInto(warnings)),
      repo(repository::NewPBXRepository(PhoneBook(), {1, 2, 3, 4})),
      dialBegin(NewDialBeginUseCase(repo)),
      hangup(NewHangupUseCase(repo)),
      deviceStateChange(NewDeviceStateChangeUseCase(repo)),
      bridgeEnter(NewBridgeEnterUseCase(repo)),
      channelUpdate(NewChannelUpdateUseCase(repo)) {
  repo->SetOutgoingChannel(publisher.channel);
}

void Replay::Feed(const core::EventMap& event) {
  const auto kind = event.find("Event");
  if (kind == event.end()) return;
  std::function<asio::awaitable<void>()> run;
  const std::string& name = kind->second;
  if (name == "Hangup") {
    run = [&] { return hangup(logger, event); };
  } else if (name == "DialBegin") {
    run = [&] { return dialBegin(logger, event); };
  } else if (name == "BridgeEnter") {
    run = [&] { return bridgeEnter(logger, event); };
  } else if (name == "DeviceStateChange") {
    run = [&] { return deviceStateChange(logger, event); };
  } else if (std::ranges::find(domain::kChannelUpdateEvents, name) !=
             std::end(domain::kChannelUpdateEvents)) {
    run = [&] { return channelUpdate(logger, event); };
  } else {
    return;
  }
  publisher.Run([](std::function<asio::awaitable<void>()> step)
                    -> asio::awaitable<std::optional<core::Error>> {
    co_await step();
    co_return std::nullopt;
  }(std::move(run)));
}

void Replay::FeedAll(const std::vector<core::EventMap>& events) {
  for (const core::EventMap& event : events)
    Feed(event);
}

std::string Replay::Published() const {
  std::map<std::string, std::string> ids;
  std::string out;
  for (const auto& message : publisher.published) {
    std::string body = message.Body;
    constexpr std::string_view kId = R"("id":")";
    for (std::size_t at = body.find(kId); at != std::string::npos; at = body.find(kId, at)) {
      at += kId.size();
      const std::size_t end = body.find('"', at);
      const std::string id = body.substr(at, end - at);
      auto [entry, added] = ids.try_emplace(id, "U" + std::to_string(ids.size() + 1));
      body.replace(at, end - at, entry->second);
    }
    out += message.RoutingKey + " " + body + "\n";
  }
  return out;
}

}  // namespace telquist::usecase::testing
