#include "handler/drift.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telquist::handler {
namespace {

using domain::Call;
using domain::DeviceStatus;

DeviceStatus Status(std::string number, std::string status, std::vector<Call> calls = {}) {
  return {std::move(number), std::move(status), std::move(calls)};
}

const Call kCall{"1797302741.2", "101", {"102", "101"}};
const Call kOther{"1797302741.9", "101", {"103", "101"}};

struct DriftCase {
  const char* name;
  std::vector<DeviceStatus> published;
  std::vector<DeviceStatus> truth;  // the rule applied to the PBX's channels
  Names mentioned;
  std::vector<std::string> drifting;  // the numbers found, in order
};

// Which published statuses the PBX's channels contradict: status and calls both count, a device
// the channels leave out is IDLE with no calls, and a device an event named is left alone.
TEST(FindDrift, ComparesStatusAndCallsOfThePhoneBookDevices) {
  const std::vector<DriftCase> cases = {
      {"all agree",
       {Status("101", "TALKING", {kCall}), Status("102", "IDLE")},
       {Status("101", "TALKING", {kCall})},
       {},
       {}},
      {"a lost hang-up",
       {Status("101", "TALKING", {kCall}), Status("102", "TALKING", {kCall})},
       {},
       {},
       {"101", "102"}},
      {"a call the service never saw",
       {Status("101", "IDLE")},
       {Status("101", "DIALING", {kCall})},
       {},
       {"101"}},
      {"same status, other calls",
       {Status("101", "TALKING", {kCall})},
       {Status("101", "TALKING", {kCall, kOther})},
       {},
       {"101"}},
      {"same calls, other status",
       {Status("101", "DIALING", {kCall})},
       {Status("101", "TALKING", {kCall})},
       {},
       {"101"}},
      {"named by an event since the question",
       {Status("101", "TALKING", {kCall}), Status("102", "TALKING", {kCall})},
       {},
       {"102"},
       {"101"}},
      {"a number outside the phone book",
       {Status("101", "IDLE")},
       {Status("555", "TALKING", {kCall})},
       {},
       {}},
      {"no devices", {}, {Status("101", "TALKING", {kCall})}, {}, {}},
  };
  for (const auto& c : cases) {
    repository::StatusTable published;
    for (const auto& status : c.published)
      published.emplace(status.PhoneNumber, status);
    domain::RebuiltStatuses truth;
    for (const auto& status : c.truth)
      truth.emplace(status.PhoneNumber, status);
    const auto drift = FindDrift(published, truth, c.mentioned);
    std::vector<std::string> numbers;
    for (const auto& d : drift) {
      numbers.push_back(d.published.PhoneNumber);
      EXPECT_EQ(d.published, published.at(d.published.PhoneNumber)) << c.name;
      const auto it = truth.find(d.published.PhoneNumber);
      EXPECT_EQ(d.truth, it != truth.end() ? it->second : Status(d.published.PhoneNumber, "IDLE"))
          << c.name;
    }
    EXPECT_EQ(numbers, c.drifting) << c.name;
  }
}

// Every way an event names a device: a channel of its endpoint in any field, the bare device,
// a caller-id or connected-line number.
TEST(NoteMentions, NamesTheEndpointOfEveryChannelAndEveryValue) {
  const core::EventMap event = {{"Event", "DialBegin"},
                                {"Channel", "PJSIP/101-00000002"},
                                {"DestChannel", "PJSIP/site-7-0000000a"},
                                {"TransfereeChannel", "Local/200@internal-00000001;2"},
                                {"Device", "PJSIP/104"},
                                {"ConnectedLineNum", "105"},
                                {"AccountCode", ""}};
  Names names;
  NoteMentions(event, names);
  for (const char* number : {"101", "site-7", "200@internal", "104", "105", "DialBegin"}) {
    EXPECT_TRUE(names.contains(number)) << number;
  }
  EXPECT_FALSE(names.contains("")) << "an empty value names nothing";
  EXPECT_FALSE(names.contains("PJSIP/101-00000002"));
}

}  // namespace
}  // namespace telquist::handler
