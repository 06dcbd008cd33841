#include "features.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blocks.hpp"
#include "replies.hpp"
#include "support/ami_capture.hpp"

namespace telquist::pbxsim {
namespace {

using testing::Fields;
using testing::Get;
using testing::Keys;
using testing::SplitBlocks;

// The prefixes under which an event names a channel.
constexpr std::array<std::string_view, 9> kChannelPrefixes = {
    "",           "Dest",           "Target",           "Transferer",
    "Transferee", "OrigTransferer", "SecondTransferer", "LocalOne",
    "LocalTwo"};

// What the service may read of an event, with the run's own identifiers replaced: a channel by
// its endpoint and its place among that endpoint's channels ("PJSIP/101#1"), a Uniqueid or
// Linkedid by that channel's name, a bridge by its place among the bridges ("B2"); so that a
// simulated run and a recorded one compare. Events are grouped by the channel they are on (the
// first one they name), device states by device, the rest (bridges, transfers) apart: the PBX
// interleaves what happens to different channels as its threads run, in no fixed order. Left
// out: the noise no status depends on (VarSet, the queue's and the conference announcer's device
// states, DTMF, the recording's markers and answers) and Exten, which follows the dialplan.
class Projection {
 public:
  using Groups = std::map<std::string, std::vector<std::string>>;

  Groups Events(const std::vector<Fields>& blocks) {
    static const std::set<std::string> kNoise = {
        "VarSet",    "QueueMemberStatus", "UserEvent",       "DTMFEnd",
        "DTMFBegin", "FullyBooted",       "SuccessfulAuth",  "OriginateResponse",
        "RTCPSent",  "RTCPReceived",      "CoreShowChannel", "CoreShowChannelsComplete"};
    Groups groups;
    for (const Fields& block : blocks) {
      const std::string event = Get(block, "Event");
      if (event.empty() || kNoise.contains(event)) continue;
      const std::string device = Get(block, "Device");
      if (device.starts_with("Queue:") || device.starts_with("CBAnn/")) continue;
      std::string group = "-";
      if (!device.empty()) group = "device " + device;
      for (const std::string_view prefix : kChannelPrefixes) {
        const std::string channel = Get(block, fmt::format("{}Channel", prefix));
        if (!channel.empty()) {
          group = Name(channel, Get(block, fmt::format("{}Uniqueid", prefix)));
          break;
        }
      }
      // The conference application and the bridge tell of a member joining each on its own
      // thread: its ConfbridgeJoin comes before or after its BridgeEnter.
      if (event == "ConfbridgeJoin") group = "join " + group;
      groups[group].push_back(Line(block));
    }
    return groups;
  }

  // A channel listing's entries, sorted (the PBX lists them in no fixed order).
  std::vector<std::string> Listing(const std::vector<Fields>& blocks) {
    std::vector<std::string> listed;
    for (const Fields& block : blocks) {
      if (Get(block, "Event") != "CoreShowChannel") continue;
      listed.push_back(fmt::format("{} app={} bridge={}", Channel(block, ""),
                                   Get(block, "Application"), Bridge(Get(block, "BridgeId"))));
    }
    std::ranges::sort(listed);
    return listed;
  }

 private:
  std::string Line(const Fields& block) {
    std::string line = Get(block, "Event");
    for (const std::string_view prefix : kChannelPrefixes) {
      if (!Get(block, fmt::format("{}Channel", prefix)).empty()) {
        line += fmt::format(" {}[{}]", prefix, Channel(block, prefix));
      }
    }
    for (const char* key : {"DialStatus", "Cause", "Device", "State", "BridgeType",
                            "BridgeNumChannels", "Application", "Result", "DestType"}) {
      if (const std::string value = Get(block, key); !value.empty()) {
        line += fmt::format(" {}={}", key, value);
      }
    }
    for (const char* key : {"BridgeUniqueid", "ToBridgeUniqueid", "FromBridgeUniqueid",
                            "OrigBridgeUniqueid", "SecondBridgeUniqueid", "DestBridgeUniqueid"}) {
      if (const std::string value = Get(block, key); !value.empty()) {
        line += fmt::format(" {}={}", key, Bridge(value));
      }
    }
    return line;
  }

  std::string Channel(const Fields& block, std::string_view prefix) {
    const auto get = [&](std::string_view name) {
      return Get(block, fmt::format("{}{}", prefix, name));
    };
    const std::string name = Name(get("Channel"), get("Uniqueid"));
    return fmt::format("{} state={} cid={} connected={} linked={}", name, get("ChannelState"),
                       get("CallerIDNum"), get("ConnectedLineNum"), Id(get("Linkedid")));
  }

  // "PJSIP/101-000001bf" -> "PJSIP/101#1", the first channel of 101 seen.
  std::string Name(const std::string& name, const std::string& uniqueid) {
    const auto known = names_.find(name);
    if (known != names_.end()) return known->second;
    const std::size_t dash = name.rfind('-');
    std::string base = name.substr(0, dash);
    if (const std::size_t semicolon = name.rfind(';'); semicolon != std::string::npos) {
      base += name.substr(semicolon);
    }
    std::string role = fmt::format("{}#{}", base, ++counts_[base]);
    ids_[uniqueid] = role;
    return names_[name] = role;
  }

  // The channel whose Uniqueid `id` is.
  std::string Id(const std::string& id) {
    const auto known = ids_.find(id);
    return known != ids_.end() ? known->second : "?" + id;
  }

  std::string Bridge(const std::string& id) {
    if (id.empty()) return id;
    const auto known = bridges_.find(id);
    return known != bridges_.end() ? known->second
                                   : bridges_[id] = fmt::format("B{}", bridges_.size() + 1);
  }

  std::map<std::string, std::string> names_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::string> bridges_;
};

// The capture's events up to its channel listing, the listing, and the events after it.
struct Recorded {
  std::vector<Fields> events;
  std::vector<Fields> listing;
};

Recorded ReadRecorded(const std::string& name) {
  Recorded recorded;
  for (Fields& block : SplitBlocks(telquist::testing::ReadCapture(name))) {
    if (Get(block, "ActionID") == "ch-mid") {
      recorded.listing.push_back(block);
    } else if (Get(block, "ActionID").empty()) {
      recorded.events.push_back(std::move(block));
    }
  }
  return recorded;
}

struct Simulated {
  std::vector<Fields> events;
  std::vector<Fields> listing;  // after the phase `listedAfter`
  std::vector<std::string> phases;
  std::size_t listedAt = 0;  // events before the listing
};

// The PBX of the recordings: 103 has no caller id of its own.
std::vector<Endpoint> RecordedPhones() {
  return {{"101", "Alice", true}, {"102", "Bob", true}, {"103", "Phone 103", false}};
}

Simulated Simulate(Switchboard& board, std::string_view kind, const std::vector<Endpoint>& phones,
                   std::string_view listedAfter) {
  Simulated run;
  const auto feature = MakeFeature(board, kind, phones, 1);
  EXPECT_NE(feature, nullptr);
  if (!feature) return run;
  std::string bytes;
  while (auto phase = feature->Next()) {
    bytes += phase->events;
    run.phases.push_back(phase->name);
    if (phase->name == listedAfter) {
      run.listing = SplitBlocks(ChannelList(board, "ch-mid"));
      run.listedAt = SplitBlocks(bytes).size();
    }
  }
  run.events = SplitBlocks(bytes);
  return run;
}

struct Case {
  const char* kind;
  std::vector<std::string> numbers;
  const char* capture;  // empty: the PBX recorded no such feature
  const char* listedAfter;
  std::vector<std::string> phases;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"ringgroup",
       {"101", "102", "103"},
       "feature-ringgroup",
       "answered",
       {"ringing", "answered", "ended"}},
      {"originate",
       {"101", "102"},
       "feature-originate",
       "answered",
       {"ringing", "dialling", "answered", "ended"}},
      {"blindxfer",
       {"101", "102", "103"},
       "feature-blindxfer",
       "transfer answered",
       {"ringing", "answered", "transferred", "transfer answered", "ended"}},
      {"atxfer",
       {"101", "102", "103"},
       "feature-atxfer",
       "consulted",
       {"ringing", "answered", "consulting", "consulted", "transferred", "ended"}},
      {"pickup",
       {"101", "102", "103"},
       "feature-pickup",
       "picked up",
       {"ringing", "picked up", "ended"}},
      {"conference",
       {"101", "102", "103"},
       "feature-conference",
       "joined 103",
       {"joined 101", "joined 102", "joined 103", "ended"}},
      {"hold",
       {"101", "102"},
       "feature-hold",
       "held",
       {"ringing", "answered", "held", "resumed", "ended"}},
      {"queue", {"101", "102", "103"}, "", "answered", {"ringing", "answered", "ended"}},
  };
  return cases;
}

std::vector<Endpoint> Pick(const std::vector<std::string>& numbers) {
  std::vector<Endpoint> phones;
  for (const std::string& number : numbers) {
    for (const Endpoint& phone : RecordedPhones()) {
      if (phone.number == number) phones.push_back(phone);
    }
  }
  return phones;
}

// Each feature tells what the real PBX told, event by event, in the same order, on the same
// channels with the same states, caller ids, links and bridges; and lists the channels it
// listed in the middle of it.
TEST(FeaturesTest, EachFeatureTellsWhatTheRecordedPbxTold) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.kind);
    if (std::string_view(c.capture).empty()) continue;
    Switchboard board(RecordedPhones());
    const Simulated run = Simulate(board, c.kind, Pick(c.numbers), c.listedAfter);
    const Recorded recorded = ReadRecorded(c.capture);
    Projection ours;
    Projection theirs;
    EXPECT_EQ(ours.Events(run.events), theirs.Events(recorded.events));
    EXPECT_EQ(ours.Listing(run.listing), theirs.Listing(recorded.listing));
    EXPECT_TRUE(board.Channels().empty());
  }
}

// The phases each feature goes through (what the simulator says of each), and a board left with
// no channel and every device idle, for every feature including the unrecorded queue.
TEST(FeaturesTest, EachFeatureGoesThroughItsPhasesAndEndsWithNothingLive) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.kind);
    Switchboard board(RecordedPhones());
    const Simulated run = Simulate(board, c.kind, Pick(c.numbers), c.listedAfter);
    EXPECT_EQ(run.phases, c.phases);
    EXPECT_FALSE(run.listing.empty());
    EXPECT_TRUE(board.Channels().empty());
    for (const Endpoint& phone : board.Endpoints()) {
      EXPECT_EQ(board.DeviceState(phone.number), "NOT_INUSE") << phone.number;
    }
  }
}

// Every event a feature writes has the headers, in the order, of an event of that name that the
// real PBX wrote.
TEST(FeaturesTest, EachEventHasTheRecordedHeadersInOrder) {
  std::map<std::string, std::set<std::vector<std::string>>> recordedKeys;
  for (const Case& c : Cases()) {
    if (std::string_view(c.capture).empty()) continue;
    for (const Fields& block : ReadRecorded(c.capture).events) {
      recordedKeys[Get(block, "Event")].insert(Keys(block));
    }
  }
  for (const Fields& block : SplitBlocks(telquist::testing::ReadCapture("call-answered"))) {
    recordedKeys[Get(block, "Event")].insert(Keys(block));
  }
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.kind);
    Switchboard board(RecordedPhones());
    for (const Fields& block : Simulate(board, c.kind, Pick(c.numbers), "").events) {
      const std::string event = Get(block, "Event");
      ASSERT_TRUE(recordedKeys.contains(event)) << event;
      EXPECT_TRUE(recordedKeys[event].contains(Keys(block))) << event;
    }
  }
}

// A phone without caller id of its own is named after the number dialled when it is called (the
// ring group's extension), while a direct call names it after its own number; a ring group of
// four phones rings all three others and cancels two.
TEST(FeaturesTest, RingGroupNamesCalledLegsAndCancelsTheOthers) {
  Switchboard board({{"101", "Alice", true},
                     {"102", "Bob", true},
                     {"103", "Phone 103", false},
                     {"104", "Phone 104", false}});
  const std::vector<Endpoint> phones(board.Endpoints().begin(), board.Endpoints().end());
  const Simulated run = Simulate(board, "ringgroup", phones, "ringing");
  std::vector<std::string> dialled;
  std::vector<std::string> cancelled;
  for (const Fields& block : run.events) {
    if (Get(block, "Event") == "DialBegin") dialled.push_back(Get(block, "DestCallerIDNum"));
    if (Get(block, "Event") == "Hangup" && Get(block, "Cause") == "26") {
      cancelled.push_back(Get(block, "Channel").substr(0, 9));
    }
  }
  EXPECT_EQ(dialled, (std::vector<std::string>{"102", "200", "200"}));
  EXPECT_EQ(cancelled, (std::vector<std::string>{"PJSIP/103", "PJSIP/104"}));
  EXPECT_EQ(std::ranges::count_if(
                run.listing, [](const Fields& f) { return Get(f, "Event") == "CoreShowChannel"; }),
            4);
}

TEST(FeaturesTest, RefusesWrongNumbersOfPhones) {
  Switchboard board(RecordedPhones());
  const auto phones = RecordedPhones();
  EXPECT_EQ(MakeFeature(board, "ringgroup", {phones[0], phones[1]}, 1), nullptr);
  EXPECT_EQ(MakeFeature(board, "atxfer", {phones[0], phones[1]}, 1), nullptr);
  EXPECT_EQ(MakeFeature(board, "hold", phones, 1), nullptr);
  EXPECT_EQ(MakeFeature(board, "transfer", phones, 1), nullptr);
  EXPECT_NE(MakeFeature(board, "queue", {phones[0], phones[1]}, 1), nullptr);
}

}  // namespace
}  // namespace telquist::pbxsim
