/*
 * Checks how raw events become typed records for dials, hangups, bridge entries and device state
 * changes. Recorded sessions are loaded by name, filtered by event type, decoded and compared with
 * tables in the order of the recording. Hand-made events then cover what the recordings do not:
 * the case of keys, absent fields and device names of other technologies. The Plain overloads
 * strip the channel facts from a record, so the tables need to spell out only the caller-id fields
 * and unique ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/bridge_enter.hpp"
#include "domain/device_state_change.hpp"
#include "domain/dial_begin.hpp"
#include "domain/event_field.hpp"
#include "domain/hangup.hpp"
#include "support/ami_capture.hpp"

namespace telquist::domain {
namespace {

using telquist::testing::CaptureMessages;
using telquist::testing::EventsOf;

// The caller-id fields only: the channel facts are checked on their own below.
DialBegin Plain(DialBegin record) {
  // The tables leave these members at their defaults, so a record that kept its channel facts
  // would never compare equal to them.
  record.Caller = {};
  record.Dest = {};
  return record;
}
Hangup Plain(Hangup record) {
  record.Channel = {};
  return record;
}
BridgeEnter Plain(BridgeEnter record) {
  record.Channel = {};
  record.Bridge.clear();
  return record;
}

// Record is named by the caller and Decode is deduced; the record's type then picks the Plain
// overload. An event that fails to decode marks the test as failed and is skipped, so the
// remaining ones are still compared.
template <class Record, class Decode>
std::vector<Record> DecodeAll(const std::vector<core::EventMap>& events, Decode decode) {
  std::vector<Record> out;
  for (const core::EventMap& event : events) {
    auto record = decode(event);
    EXPECT_TRUE(record.has_value());
    if (record) out.push_back(Plain(*record));
  }
  return out;
}

// The channels a recorded dial names, as the channel table takes them: "<unknown>" is no number.
TEST(EventDecoding, ChannelFactsOfARecordedDial) {
  // at(0) throws if the recording has no such event, which fails the test instead of reading past
  // the end.
  const auto dial = EventsOf(CaptureMessages("call-answered"), "DialBegin").at(0);
  const auto record = NewDialBegin(dial);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Caller,
            (ChannelFacts{"PJSIP/101-00000002", "1797302741.2", "1797302741.2", 4, "101", ""}));
  // The third value links the two channels: the callee carries the caller's 1797302741.2 there,
  // next to its own id 1797302741.3.
  EXPECT_EQ(record->Dest,
            (ChannelFacts{"PJSIP/102-00000003", "1797302741.3", "1797302741.2", 0, "102", "101"}));
  const auto bridge =
      NewBridgeEnter(EventsOf(CaptureMessages("call-answered"), "BridgeEnter").at(0));
  ASSERT_TRUE(bridge.has_value());
  EXPECT_EQ(bridge->Bridge, "cdaff10d-f0eb-4835-90f8-f8905ca30ccb");
  EXPECT_EQ(bridge->Channel.State, 6);
  EXPECT_EQ(NewHangup({{"Channel", "Local/103@internal-00000002;1"}})->Channel.Channel,
            "Local/103@internal-00000002;1");
  // Text that is no number gives no state rather than 0, because 0 is a real state, as the dialled
  // channel above shows.
  EXPECT_EQ(ReadChannelFacts({{"ChannelState", "x"}}).State, std::nullopt);
}

// An empty list is an expectation too: the busy call must yield no bridge entries and no state
// changes.
struct CaptureCase {
  const char* capture;
  std::vector<DialBegin> dialBegins;
  std::vector<Hangup> hangups;
  std::vector<BridgeEnter> bridgeEnters;
  // Device and state of every DeviceStateChange, all of them PJSIP devices.
  std::vector<DeviceStateChange> stateChanges;
};

// Every call event of the recorded sessions, decoded field by field.
TEST(EventDecoding, RecordedSessions) {
  const std::vector<CaptureCase> cases = {
      {"call-answered",
       {{"Alice", "101", "Bob", "102", "1797302741.2", "1797302741.3"}},
       {{"Alice", "101", "1797302741.2"}, {"Bob", "102", "1797302741.3"}},
       {{"Bob", "102", "1797302741.3"}, {"Alice", "101", "1797302741.2"}},
       {{"102", "RINGING"},
        {"101", "INUSE"},
        {"102", "INUSE"},
        {"101", "NOT_INUSE"},
        {"102", "NOT_INUSE"}}},
      {"call-busy",
       {{"Alice", "101", "Bob", "102", "1797302758.6", "1797302758.7"}},
       {{"Bob", "102", "1797302758.7"}, {"Alice", "101", "1797302758.6"}},
       {},
       {}},
      {"two-calls-overlap",
       {{"Alice", "101", "Bob", "102", "1797302802.15", "1797302802.16"},
        {"Phone 103", "103", "Alice", "101", "1797302804.17", "1797302804.18"}},
       {{"Alice", "101", "1797302804.18"},
        {"Phone 103", "103", "1797302804.17"},
        {"Bob", "102", "1797302802.16"},
        {"Alice", "101", "1797302802.15"}},
       {{"Bob", "102", "1797302802.16"},
        {"Alice", "101", "1797302802.15"},
        {"Alice", "101", "1797302804.18"},
        {"Phone 103", "103", "1797302804.17"}},
       {{"102", "RINGING"},
        {"101", "INUSE"},
        {"102", "INUSE"},
        {"101", "RINGINUSE"},
        {"103", "INUSE"},
        {"101", "INUSE"},
        {"103", "NOT_INUSE"},
        {"102", "NOT_INUSE"},
        {"101", "NOT_INUSE"}}},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.capture);
    const auto messages = CaptureMessages(c.capture);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(DecodeAll<DialBegin>(EventsOf(messages, "DialBegin"), NewDialBegin), c.dialBegins);
    EXPECT_EQ(DecodeAll<Hangup>(EventsOf(messages, "Hangup"), NewHangup), c.hangups);
    EXPECT_EQ(DecodeAll<BridgeEnter>(EventsOf(messages, "BridgeEnter"), NewBridgeEnter),
              c.bridgeEnters);
    std::vector<DeviceStateChange> changes;
    for (const core::EventMap& event : EventsOf(messages, "DeviceStateChange")) {
      auto change = NewDeviceStateChange(event);
      ASSERT_TRUE(change.has_value());
      // The outer level says the event was decoded, the inner one that it concerns a PJSIP device.
      // A foreign device in a recording stops the test here and is printed.
      ASSERT_TRUE(change->has_value()) << event.at("Device");
      changes.push_back(**change);
    }
    EXPECT_EQ(changes, c.stateChanges);
  }
}

// A capture that is not there fails the test that wanted it, naming the file, instead of reading
// as a session in which nothing happened.
TEST(EventDecoding, AMissingCaptureFailsNamingItsFile) {
  EXPECT_THAT([] { (void)CaptureMessages("no-such-session"); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::HasSubstr("/ami-captures/no-such-session.txt")));
}

struct KeyCase {
  const char* name;
  core::EventMap event;
  const char* uniqueID;
};

TEST(EventDecoding, UniqueidKeyCase) {
  // In byte order "UNIQUEID" sorts before "Uniqueid" and "uniqueid" after it, so a scan that
  // simply took the first or the last match would fail one of the two precedence cases. The exact
  // key wins even when its value is empty, as the last case shows.
  const KeyCase cases[] = {
      {"as the PBX writes it", {{"Uniqueid", "a"}}, "a"},
      {"lower case", {{"uniqueid", "b"}}, "b"},
      {"upper case", {{"UNIQUEID", "c"}}, "c"},
      {"exact key wins over the upper-case one", {{"UNIQUEID", "c"}, {"Uniqueid", "a"}}, "a"},
      {"exact key wins over the lower-case one", {{"Uniqueid", "a"}, {"uniqueid", "b"}}, "a"},
      {"missing", {{"Event", "Hangup"}}, ""},
      {"near misses are no match",
       {{"Unique-id", "x"}, {"Uniqueid ", "y"}, {"Uniqueids", "z"}},
       ""},
      {"empty value", {{"Uniqueid", ""}, {"UNIQUEID", "c"}}, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewHangup(c.event)->UniqueID, c.uniqueID);
    EXPECT_EQ(NewBridgeEnter(c.event)->UniqueID, c.uniqueID);
    EXPECT_EQ(NewDialBegin(c.event)->UniqueID, c.uniqueID);
    // The channel facts hold their own copy of the id, which must follow the same key rules.
    EXPECT_EQ(NewDialBegin(c.event)->Caller.Uniqueid, c.uniqueID);
  }
}

TEST(EventDecoding, MissingAndUnclaimedKeys) {
  const core::EventMap event = {
      {"Event", "DialBegin"}, {"Privilege", "call,all"},  {"Channel", "PJSIP/101-00000002"},
      {"CallerIDNum", "101"}, {"DestCallerIDNum", "102"}, {"Uniqueid", "U1"}};
  const auto record = NewDialBegin(event);
  ASSERT_TRUE(record.has_value());
  // Names and the destination's id are absent from the event and come out as empty strings; a
  // missing key does not fail the decode.
  EXPECT_EQ(Plain(*record), (DialBegin{"", "101", "", "102", "U1", ""}));
}

// Unicode simple case folding maps two characters outside ASCII onto ASCII letters.
TEST(EventDecoding, FoldsTheLongSAndTheKelvinSign) {
  EXPECT_EQ(NewDialBegin({{"De\xC5\xBFtUniqueid", "U2"}})->DestUniqueID, "U2");
  EXPECT_EQ(
      NewDeviceStateChange({{"Device", "PJSIP/1"}, {"\xC5\xBFTATE", "RINGING"}}).value()->State,
      "RINGING");
  // The literal is split because "e" is a hex digit: written together, it would be read as part of
  // the \xAA escape.
  EXPECT_TRUE(
      EqualFold("\xE2\x84\xAA"
                "ey",
                "key"));
  EXPECT_FALSE(EqualFold("\xC5\xBF", "k"));
  // Half of a two-byte character matches nothing, and the next two checks show that both strings
  // must be used up together.
  EXPECT_FALSE(EqualFold("\xC5", "s"));
  EXPECT_FALSE(EqualFold("", "s"));
  EXPECT_FALSE(EqualFold("ss", "s"));
}

TEST(EventDecoding, PjsipDevices) {
  struct Case {
    core::EventMap event;
    std::optional<std::string> device;  // none: no record
  };
  // One "PJSIP/" is removed from the front, so "PJSIP/PJSIP/101" keeps its second. A value that
  // starts with "PJSIP" but lacks the slash is kept whole. Keys match in either case, but the
  // value must start with upper-case "PJSIP".
  const Case cases[] = {
      {{{"Device", "PJSIP/101"}}, "101"},
      {{{"Device", "PJSIP/PJSIP/101"}}, "PJSIP/101"},
      {{{"Device", "PJSIP/"}}, ""},
      {{{"Device", "PJSIP"}}, "PJSIP"},
      {{{"Device", "PJSIPX101"}}, "PJSIPX101"},
      {{{"DEVICE", "PJSIP/7"}}, "7"},
      {{{"Device", "SIP/101"}}, std::nullopt},
      {{{"Device", "IAX2/101"}}, std::nullopt},
      {{{"Device", "pjsip/101"}}, std::nullopt},
      {{{"Device", " PJSIP/101"}}, std::nullopt},
      {{{"Device", ""}}, std::nullopt},
      {{{"State", "RINGING"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto change = NewDeviceStateChange(c.event);
    ASSERT_TRUE(change.has_value());
    // Each case has a single field, so the first value identifies it in a failure message.
    SCOPED_TRACE(c.event.begin()->second);
    // An empty device name still counts as a record, so presence is compared first, which also
    // makes the dereference below valid.
    ASSERT_EQ(change->has_value(), c.device.has_value());
    if (c.device) {
      EXPECT_EQ((*change)->Device, *c.device);
    }
  }
}

}  // namespace
}  // namespace telquist::domain
