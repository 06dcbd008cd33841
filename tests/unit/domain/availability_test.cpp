/*
 * Checks how reports about a device turn into its availability, how events are decoded into such
 * reports, and how the result is written as JSON. Short builders make a report for device 103, and
 * the same builders give the input to DeviceReach and the expected value for the decoders.
 * DeviceReach remembers what it was told, so the steps of a case run in order on one object and
 * the answer is read after each.
 */
#include "domain/availability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telquist::domain {
namespace {

using Kind = ReachReport::Kind;

ReachReport Contact(const std::string& uri, const std::string& status) {
  return {Kind::kContact, "103", {uri}, status};
}
ReachReport Peer(const std::string& status) {
  return {Kind::kPeer, "103", {}, status};
}
ReachReport State(const std::string& state) {
  return {Kind::kDeviceState, "103", {}, state};
}
// The list is taken by value so that it can be moved into the report. It may hold several contacts
// or none, where Contact names exactly one.
ReachReport Listed(std::vector<std::string> contacts, const std::string& state) {
  return {Kind::kListed, "103", std::move(contacts), state};
}

constexpr std::string_view kA = "sip:103@10.0.0.3:5060";
constexpr std::string_view kB = "sip:103@10.0.0.4:5060";

TEST(DeviceReach, EachReportInTurnGivesTheDevicesAvailability) {
  struct Step {
    ReachReport report;
    Availability want;
  };
  const struct Case {
    const char* name;
    // Steps build on the ones before: once kA and kB are listed, losing kA leaves the device
    // available through kB, and losing kB as well makes it unreachable.
    std::vector<Step> steps;
  } cases[] = {
      {"the recording's order: the peer speaks first, the contact repeats it",
       {{Peer("Unreachable"), {false, kReasonUnreachable}},
        {State("UNAVAILABLE"), {false, kReasonUnreachable}},
        {Contact(std::string(kA), "Unreachable"), {false, kReasonUnreachable}},
        {Peer("Reachable"), {true, kReasonReachable}},
        {Contact(std::string(kA), "Reachable"), {true, kReasonReachable}},
        {State("NOT_INUSE"), {true, kReasonReachable}},
        {Contact(std::string(kA), "NonQualified"), {true, kReasonUnqualified}}}},
      {"one contact of two lost: still reachable; both lost: not",
       {{Listed({std::string(kA), std::string(kB)}, "Not in use"), {true, kReasonReachable}},
        {Contact(std::string(kA), "Unreachable"), {true, kReasonReachable}},
        {Contact(std::string(kB), "Unreachable"), {false, kReasonUnreachable}},
        {Contact(std::string(kB), "Reachable"), {true, kReasonReachable}}}},
      {"the last contact removed: unregistered; a new one waits for its first answer",
       {{Listed({std::string(kA)}, "Not in use"), {true, kReasonReachable}},
        {Contact(std::string(kA), "Removed"), {false, kReasonUnregistered}},
        {Contact(std::string(kB), "Created"), {false, kReasonUnregistered}},
        {Contact(std::string(kB), "Reachable"), {true, kReasonReachable}}}},
      {"the list: unavailable with contacts, without, invalid",
       {{Listed({std::string(kA)}, "Unavailable"), {false, kReasonUnreachable}},
        {Listed({}, "Unavailable"), {false, kReasonUnregistered}},
        {Listed({std::string(kA)}, "Invalid"), {false, kReasonUnknown}},
        {Listed({std::string(kA)}, "In use"), {true, kReasonReachable}}}},
      {"a device in use can be reached; INVALID is a device the PBX does not know",
       {{State("INVALID"), {false, kReasonUnknown}},
        {State("INUSE"), {true, kReasonReachable}},
        {State("UNAVAILABLE"), {false, kReasonUnreachable}},
        {State("RINGING"), {true, kReasonReachable}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case keeps contacts learned in one from counting in the next.
    DeviceReach reach;
    // Before the first report there is no answer at all, which is not the same as an answer with
    // available false.
    EXPECT_FALSE(reach.Now());
    for (const Step& step : c.steps) {
      reach.Apply(step.report);
      // Guards the dereference below, which needs an answer to be present.
      ASSERT_TRUE(reach.Now());
      // The trace names only the case, so the step's state is printed to tell which step failed.
      EXPECT_EQ(*reach.Now(), step.want) << step.report.State;
    }
  }
}

TEST(DeviceReach, AnUnlistedDeviceIsUnknownToThePbx) {
  DeviceReach reach;
  reach.Apply(Peer("Reachable"));
  // The reachable report applied just before must not outlive this call, and the reason turns to
  // unknown rather than unregistered.
  reach.Unlisted();
  EXPECT_EQ(reach.Now(), (Availability{false, kReasonUnknown}));
}

TEST(ReachReports, DecodedFromTheRecordedEventsAndNothingForOtherDevices) {
  const auto contact = NewReachReport({{"Event", "ContactStatus"},
                                       {"URI", "sip:103@127.0.0.1:5073"},
                                       {"ContactStatus", "Unreachable"},
                                       {"AOR", "103"},
                                       {"EndpointName", "103"}});
  // The result has two levels: the outer one tells whether the event could be decoded, the inner
  // one whether it yields a report. Both must hold before the double dereference.
  ASSERT_TRUE(contact && *contact);
  EXPECT_EQ(**contact, Contact("sip:103@127.0.0.1:5073", "Unreachable"));
  const auto peer = NewReachReport({{"Event", "PeerStatus"},
                                    {"ChannelType", "PJSIP"},
                                    {"Peer", "PJSIP/103"},
                                    {"PeerStatus", "Reachable"}});
  ASSERT_TRUE(peer && *peer);
  EXPECT_EQ(**peer, Peer("Reachable"));
  const auto state = NewReachReport(
      {{"Event", "DeviceStateChange"}, {"Device", "PJSIP/103"}, {"State", "UNAVAILABLE"}});
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, State("UNAVAILABLE"));

  // Well-formed events that yield no report: a device of another channel technology, or a state of
  // UNKNOWN. The outer level still holds and only the inner one is empty.
  for (const core::EventMap& none : std::vector<core::EventMap>{
           {{"Event", "DeviceStateChange"}, {"Device", "CBAnn/1"}, {"State", "INUSE"}},
           {{"Event", "DeviceStateChange"}, {"Device", "PJSIP/103"}, {"State", "UNKNOWN"}},
           {{"Event", "PeerStatus"}, {"ChannelType", "IAX2"}, {"Peer", "IAX2/trunk"}}}) {
    const auto report = NewReachReport(none);
    ASSERT_TRUE(report);
    EXPECT_FALSE(*report);
  }
  // Here the outer level itself is empty: a contact status with neither URI nor endpoint name is a
  // failed decode, not an event to ignore.
  EXPECT_FALSE(NewReachReport({{"Event", "ContactStatus"}, {"ContactStatus", "Reachable"}}));
}

TEST(ReachReports, AnEndpointListEntryNamesEveryContact) {
  // Each entry loses its "103/" prefix, and the comma at the end must not add an empty third
  // contact.
  const auto listed =
      ListedEndpoint({{"Event", "EndpointList"},
                      {"ObjectName", "103"},
                      {"Contacts", "103/sip:103@127.0.0.1:5073,103/sip:103@10.0.0.3:5060,"},
                      {"DeviceState", "Not in use"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Listed({"sip:103@127.0.0.1:5073", "sip:103@10.0.0.3:5060"}, "Not in use"));
  EXPECT_FALSE(ListedEndpoint({{"Event", "EndpointListComplete"}}));
}

TEST(AvailabilityJson, TheBodyWithItsSinceInUtc) {
  std::string body;
  json::Writer writer(body);
  // The time is midnight of 15 December plus 2 h, 51 min and 24,279 ms, so the seconds read 24.279
  // with the milliseconds kept.
  WriteJSON(writer, DeviceAvailability{"103",
                                       {false, kReasonUnreachable},
                                       std::chrono::sys_days(std::chrono::December / 15 / 2026) +
                                           std::chrono::hours(2) + std::chrono::minutes(51) +
                                           std::chrono::milliseconds(24'279)});
  EXPECT_EQ(body, R"({"phone_number":"103","available":false,"reason":"unreachable",)"
                  R"("since":"2026-12-15T02:51:24.279Z"})");
}

}  // namespace
}  // namespace telquist::domain
