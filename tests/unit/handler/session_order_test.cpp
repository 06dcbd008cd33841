// A session change while the processing loop is behind: the PBX component on a scripted PBX, the
// processing loop with the real repository and use cases, and a publisher that takes nothing
// until the test lets it, as a broker that holds its confirms.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/asterisk/asterisk.hpp"
#include "core/running_components.hpp"
#include "fixture.hpp"
#include "handler/process.hpp"
#include "support/ami_capture.hpp"
#include "support/inbox.hpp"
#include "support/run_async.hpp"
#include "support/scripted_pbx.hpp"

namespace telquist::handler {
namespace {

using namespace std::chrono_literals;
using telquist::testing::ScriptedPbx;
using testing::CapturedLog;
using testing::QueueKeepingBroker;
using testing::TestService;

constexpr auto kWait = 10s;

// The captured call from its first event up to the hang-up it never reaches here: 101 calls 102,
// 102 answers, both in the bridge.
std::string CallUntilHangup() {
  const std::string call = telquist::testing::ReadCapture("call-answered");
  const std::size_t begin = call.find("Event: Newchannel");
  return call.substr(begin, call.find("Event: HangupRequest") - begin);
}

// Replaces every `from` in `text` by `to`.
std::string Renamed(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The empty channel list the PBX answered while nothing was up (ActionID ch-idle), without the
// events of the capture that followed it.
std::string IdleChannelList(const std::string& actionId) {
  for (const auto& exchange : telquist::testing::ReadExchanges("endpoint-query")) {
    const auto id = exchange.action.find("ActionID");
    if (id != exchange.action.end() && id->second == "ch-idle") {
      const std::size_t complete = exchange.reply.find("Event: CoreShowChannelsComplete");
      const std::string list =
          exchange.reply.substr(0, exchange.reply.find("\r\n\r\n", complete) + 4);
      return telquist::testing::WithActionID(list, "ch-idle", actionId);
    }
  }
  return {};
}

// Events of an outside line, which change no device here: enough of them fill the event stream
// between the PBX component and the loop, so that what follows waits in the AMI client's queue.
std::string OutsideLineHangups(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += "Event: Hangup\r\nPrivilege: call,all\r\nChannel: PJSIP/trunk-" +
             std::to_string(1000 + i) + "\r\nCallerIDNum: 999\r\nUniqueid: 1797300000." +
             std::to_string(i) + "\r\nCause: 16\r\n\r\n";
  }
  return bytes;
}

std::vector<domain::Device> PhoneBook() {
  std::vector<domain::Device> devices;
  for (const char* number : {"101", "102", "103", "104"})
    devices.push_back({number, std::string("Phone ") + number, "1", "BOOTH", "SIP"});
  return devices;
}

// The loop is held in the snapshot of the first login while the PBX sends a call, and the
// session drops before the call's hang-up: the PBX ended the call meanwhile, so the second
// login's channel list is empty. Whatever order the queued events and the second login take,
// 101 and 102 must end IDLE, as that list says.
TEST(SessionOrderTest, OldSessionEventsDoNotOvertakeTheNextLogin) {
  asio::io_context io;
  CapturedLog log(io.get_executor(), kWait);
  TestService service(log.logger);
  ScriptedPbx pbx(io.get_executor());
  int lists = 0;
  // The second list is followed by a call 103 -> 104: once it is published, everything sent
  // before it has been handled.
  const std::string marker =
      Renamed(Renamed(Renamed(CallUntilHangup(), "101", "103"), "102", "104"), "1797302741.",
              "1797302799.");
  pbx.On("CoreShowChannels", [&lists, &marker](const ami::Message& action) {
    std::string reply = IdleChannelList(action.at("ActionID"));
    if (++lists == 2) reply += marker;
    return reply;
  });

  auto component = asterisk::Create(io.get_executor());
  auto config = core::config::ConfigTree::FromYaml(
      "asterisk:\n  host: 127.0.0.1\n  port: " + pbx.Port() + "\n  username: u\n  password: p\n");
  ASSERT_TRUE(config.has_value());
  ASSERT_FALSE(component->Configure(service, *config).has_value());
  auto pbxApi = std::dynamic_pointer_cast<asterisk::PBX>(component);
  auto running = std::make_shared<core::RunningComponents>(io.get_executor());
  auto stop = core::MakeChannel<core::Empty>(io.get_executor(), 1);
  auto errors = core::MakeChannel<core::Error>(io.get_executor(), 16);
  running->Add();
  asio::co_spawn(io,
                 component->Initialize(
                     running, core::MakeChannel<core::Empty>(io.get_executor(), 1), stop, errors),
                 [](const std::exception_ptr& e) { EXPECT_FALSE(e); });

  auto broker = std::make_shared<QueueKeepingBroker>(io.get_executor());
  auto repo = repository::NewPBXRepository(PhoneBook(), domain::Location{1, 2, 3, 4});
  Loop loop{.logger = log.logger.With("component", "handler"),
            .consumerTag = "telquist",
            .pbx = pbxApi,
            .broker = broker,
            .repository = repo,
            .stop = stop,
            .errors = errors,
            .interval = 1h};
  WireUseCases(loop, {.resync = true});
  asio::co_spawn(io, process(std::move(loop)),
                 [](const std::exception_ptr& e) { EXPECT_FALSE(e); });

  telquist::testing::RunAsync(
      io,
      [&]() -> asio::awaitable<void> {
        const auto outgoing = co_await broker->published.Next(kWait);
        CO_ASSERT_TRUE(outgoing.has_value());
        // The first login's rebuild, then its snapshot, which nobody takes yet.
        const auto first = co_await pbx.Actions().Next(kWait);  // Login
        CO_ASSERT_TRUE(first.has_value());
        const auto list = co_await pbx.Actions().Next(kWait);
        CO_ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list->at("Action"), "CoreShowChannels");

        pbx.Send(OutsideLineHangups(150) + CallUntilHangup());
        pbx.Send(std::string());  // the session ends once all of it is written: no hang-up
        const auto relogin = co_await pbx.Actions().Next(kWait);
        CO_ASSERT_TRUE(relogin.has_value());
        EXPECT_EQ(relogin->at("Action"), "Login");
        for (;;) {
          const auto line = co_await log.lines.Next(kWait);
          CO_ASSERT_TRUE(line.has_value());
          if (line->find(R"("msg":"connected")") != std::string::npos &&
              log.CountLogged(R"("msg":"connected")") == 2) {
            break;
          }
        }

        // The broker confirms again: everything goes out, up to the marker call.
        std::map<std::string, std::string> last;  // routing key -> body
        std::vector<std::string> sequence;
        for (;;) {
          const auto message = co_await (*outgoing)->Receive();
          CO_ASSERT_TRUE(message.has_value());
          const std::string key = (*message)->RoutingKey;
          last[key] = (*message)->Body;
          sequence.push_back(key + " " + (*message)->Body);
          if (key == "c.1.n.2.p.3.pbx.4.d.104.device_status" &&
              (*message)->Body.find(R"("status":"TALKING")") != std::string::npos) {
            break;
          }
        }
        std::string published;
        for (const auto& line : sequence)
          published += line + "\n";
        EXPECT_EQ(last["c.1.n.2.p.3.pbx.4.d.101.device_status"],
                  R"({"phone_number":"101","status":"IDLE","calls":[]})")
            << published;
        EXPECT_EQ(last["c.1.n.2.p.3.pbx.4.d.102.device_status"],
                  R"({"phone_number":"102","status":"IDLE","calls":[]})")
            << published;
        EXPECT_EQ(lists, 2);
      },
      [&] {
        stop->Close();
        if (pbxApi->Client()) pbxApi->Client()->Stop();
        pbx.Stop();
      });
}

}  // namespace
}  // namespace telquist::handler
