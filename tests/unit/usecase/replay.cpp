/*
 * Turns the bytes of a recorded AMI session into event maps and drives them through the use cases
 * on a real repository. Feed picks the use case by the "Event" value and RunToEnd lets its
 * coroutine finish on the recording publisher, so one event's effects are in the repository and
 * the published list before the next event is looked at. The repository reads its time from the
 * replay's now, which Advance moves. Published renders the messages so that two recordings can be
 * compared.
 */
#include "replay.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include "ami/parser.hpp"
#include "component/asterisk/forwarded.hpp"
#include "domain/channel_update.hpp"
#include "support/read_file.hpp"

namespace telquist::usecase::testing {

std::vector<core::EventMap> ParseSession(std::string_view bytes) {
  // As the service reads a session: the forwarded events narrowed by the component's filter, so
  // that what it drops unread is shown to change nothing; every other message whole (the PBX's
  // answers, which the tests read as the truth).
  std::map<std::string_view, ami::Client::EventFilter, std::less<>> filters;
  for (const std::string_view name : asterisk::ForwardedEvents())
    filters.emplace(name, asterisk::ForwardedFilter(name));
  for (const std::string_view name : asterisk::AvailabilityEvents())
    filters.emplace(name, asterisk::ForwardedFilter(name));
  // wanted has to run before KeepOnly, which cuts the message down to the filter's keys and could
  // remove one that wanted reads. Answers carry no "Event" and pass whole.
  const ami::Parser::Filter asRead = [&filters](ami::RawMessage& raw) {
    const auto event = raw.Value("Event");
    const auto filter = event ? filters.find(*event) : filters.end();
    if (filter == filters.end()) return true;
    if (filter->second.wanted && !filter->second.wanted(raw)) return false;
    raw.KeepOnly(filter->second.keys);
    return true;
  };
  ami::Parser parser;
  parser.Feed(bytes);
  std::vector<core::EventMap> messages;
  ami::Message message;
  for (;;) {
    const auto result = parser.Next(message, asRead);
    if (result == ami::Parser::Result::kSkipped) continue;
    if (result != ami::Parser::Result::kMessage) break;
    messages.push_back(std::move(message));
    message = ami::Message();
  }
  return messages;
}

std::string ReadFixture(const std::string& path) {
  return telquist::testing::ReadFile(std::string(TELQUIST_FIXTURES_DIR) + "/" + path);
}

namespace {

// The sink keeps a reference, so the vector must outlive the last line logged. In Replay it is
// declared after logger and does not exist yet when this runs, so nothing may be logged until the
// members are built.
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

// The replay's own time: the wall clock runs with the steady one from kReplayStart.
repository::Clocks ClocksOf(const Replay& replay) {
  // Copied once, while the lambdas read now afresh: 90 seconds of Advance put the wall clock at
  // kReplayStart plus 90 seconds. Their reference ties the repository to this very Replay object,
  // which must stay where it is.
  const auto start = replay.now;
  return {.wall =
              [&replay, start] {
                return std::chrono::system_clock::time_point(Replay::kReplayStart) +
                       (replay.now - start);
              },
          .steady = [&replay] { return replay.now; }};
}

}  // namespace

// Members are built in their declared order, so now is ready for ClocksOf and repo for the use
// cases.
Replay::Replay(bool availability)
    : logger(WarningsInto(warnings)),
      repo(repository::NewPBXRepository(PhoneBook(), {1, 2, 3, 4}, ClocksOf(*this))),
      dialBegin(NewDialBeginUseCase(repo)),
      hangup(NewHangupUseCase(repo)),
      deviceStateChange(NewDeviceStateChangeUseCase(repo)),
      bridgeEnter(NewBridgeEnterUseCase(repo)),
      channelUpdate(NewChannelUpdateUseCase(repo)),
      heartbeat(NewHeartBeatUseCase(repo)) {
  if (availability) {
    reach = NewReachUseCase(repo);
    endpointList = NewEndpointListUseCase(repo);
  }
  repo->SetOutgoingChannel(publisher.channel);
}

namespace {

void RunToEnd(::telquist::testing::RecordingPublisher& publisher,
              std::function<asio::awaitable<void>()> run) {
  // The step travels as a parameter because the coroutine's frame keeps it alive; a capture would
  // last only as long as the temporary lambda.
  publisher.Run([](std::function<asio::awaitable<void>()> step)
                    -> asio::awaitable<std::optional<core::Error>> {
    co_await step();
    co_return std::nullopt;
  }(std::move(run)));
}

}  // namespace

// Needs a Replay built with availability, as endpointList is not set otherwise.
void Replay::ListEndpoints(const std::vector<core::EventMap>& answer) {
  RunToEnd(publisher, [&]() { return endpointList(logger, answer); });
}

void Replay::HeartBeat() {
  RunToEnd(publisher, [&]() -> asio::awaitable<void> {
    if (!co_await heartbeat.Start(logger)) co_return;
    HeartBeatProgress progress;
    while (co_await heartbeat.Next(logger, progress)) {
    }
  });
}

void Replay::Advance(std::chrono::steady_clock::duration by) {
  // Time moves in one jump before the check, so what fell due on the way is handled in a single
  // pass at the final time.
  now += by;
  RunToEnd(publisher, [&]() { return repo->ProcessDueAvailability(); });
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
    // The status use case runs first, so its messages precede those of reach for the same event.
    run = [&]() -> asio::awaitable<void> {
      co_await deviceStateChange(logger, event);
      if (reach) co_await reach(logger, event);
    };
  } else if (reach && (name == domain::kEventContactStatus || name == domain::kEventPeerStatus)) {
    run = [&] { return reach(logger, event); };
  } else if (std::ranges::find(domain::kChannelUpdateEvents, name) !=
             std::end(domain::kChannelUpdateEvents)) {
    run = [&] { return channelUpdate(logger, event); };
  } else {
    return;
  }
  RunToEnd(publisher, std::move(run));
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
    // After a replacement the search resumes at the new name, so a body with several calls has all
    // its ids renamed. The map spans all messages: ids A, B and A again come out as U1, U2, U1.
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
