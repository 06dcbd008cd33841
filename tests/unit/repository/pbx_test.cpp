/*
 * Checks how the repository turns PBX channel events into device statuses and into messages for
 * the broker. Small builders make the events, Process hands each one to the repository method for
 * its type, and a RecordingPublisher runs the coroutine and keeps what it takes from the outgoing
 * channel, so tests compare whole messages in order. A device's status follows from the channels
 * it has, which is why most tests first feed the events that create those channels. Later tests
 * cover the heartbeat, full-info answers, removal of devices, work without a publisher, and the
 * rebuild and self-check from a channel listing.
 */
#include "repository/pbx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/recording_publisher.hpp"
#include "support/status_body.hpp"

namespace telquist::repository {
namespace {

using domain::BridgeEnter;
using domain::Device;
using domain::DeviceStateChange;
using domain::DialBegin;
using domain::Hangup;
using testing::Published;
using testing::RecordingPublisher;
using testing::StatusBody;

// Four different values, so that two swapped parts of a routing key would show: they give
// "c.1.n.2.p.3.pbx.4".
constexpr domain::Location kLocation{1, 2, 3, 4};

// Makes devices in the order given, which the topology must keep. DeviceJson writes the same field
// values as JSON, so the two have to change together.
std::vector<Device> PhoneBook(std::initializer_list<std::string_view> numbers) {
  std::vector<Device> devices;
  for (const std::string_view number : numbers) {
    devices.push_back({std::string(number), "Phone " + std::string(number), "L1", "desk", "sip"});
  }
  return devices;
}

// The fields stand in the order the repository writes them, since bodies are compared as text and
// not as parsed JSON.
std::string DeviceJson(std::string_view number) {
  return R"({"phone_number":")" + std::string(number) + R"(","fullname":"Phone )" +
         std::string(number) + R"(","location_id":"L1","location_type":"desk","type":"sip"})";
}

std::string StatusKey(std::string_view number) {
  return "c.1.n.2.p.3.pbx.4.d." + std::string(number) + ".device_status";
}

// The two channels of the call 101 -> 102, and of a second call 101 -> 103.
constexpr std::string_view kCallU1 =
    R"({"id":"U1","initiator":"101","participants":["102","101"]})";
// The callee's view of the call in kCallU1: initiator and participants are the same, but the id is
// that of the callee's own channel. Participants name the dialled side first.
constexpr std::string_view kCallU2 =
    R"({"id":"U2","initiator":"101","participants":["102","101"]})";
constexpr std::string_view kCallU3 =
    R"({"id":"U3","initiator":"101","participants":["103","101"]})";
// The call of the channel U1 once the PBX names 103 on its other side.
constexpr std::string_view kCallU3Peer =
    R"({"id":"U1","initiator":"101","participants":["103","101"]})";

// A phone's channel as the PBX's events show it: "PJSIP/<number>-<uniqueid>".
domain::ChannelFacts Leg(const std::string& number, const std::string& uniqueid,
                         const std::string& linkedid, int state,
                         const std::string& connected = {}) {
  // The states used here are 4 for a channel that dials, 0 for one just dialled, 5 for one that
  // rings and 6 for one that has answered or is in a bridge. An empty connected number means that
  // the PBX names nobody on the other side.
  return {"PJSIP/" + number + "-" + uniqueid, uniqueid, linkedid, state, number, connected};
}

// Both legs carry the caller's uniqueid as linkedid, which ties them into one call: for U1 and U2
// the link is U1.
DialBegin Dial(const std::string& from, const std::string& to, const std::string& callerId,
               const std::string& calleeId) {
  DialBegin dial{"", from, "", to, callerId, calleeId};
  // The caller's leg names no connected number, yet 101 must show 102 as a participant, so the
  // other side has to come from the rest of the dial.
  dial.Caller = Leg(from, callerId, callerId, 4);
  dial.Dest = Leg(to, calleeId, callerId, 0, from);
  return dial;
}

BridgeEnter Enter(const std::string& number, const std::string& uniqueid,
                  const std::string& linkedid = {}) {
  BridgeEnter enter{"", number, uniqueid};
  // Without a linkedid the channel is linked to itself, as the first channel of a call is. For a
  // callee the caller's id is passed, as in Enter("102", "U2", "U1").
  enter.Channel = Leg(number, uniqueid, linkedid.empty() ? uniqueid : linkedid, 6);
  enter.Bridge = "B1";
  return enter;
}

// The linkedid is the channel's own id even for a callee. The call must end all the same, so a
// hang-up has to find its channel without the link.
Hangup HangUp(const std::string& number, const std::string& uniqueid) {
  Hangup hangup{"", number, uniqueid};
  hangup.Channel = Leg(number, uniqueid, uniqueid, 6);
  return hangup;
}

domain::ChannelUpdate Update(domain::ChannelUpdate::Kind kind, domain::ChannelFacts channel) {
  domain::ChannelUpdate update;
  update.Event = kind;
  update.Channel = std::move(channel);
  return update;
}

// The PBX's Newstate for a phone's channel that starts to ring.
domain::ChannelUpdate Ring(const std::string& number, const std::string& uniqueid) {
  // Linkedid and connected number are empty. They must not wipe what the dial told before: after
  // this event 102 still shows its call from 101.
  return Update(domain::ChannelUpdate::Kind::kNewstate, Leg(number, uniqueid, {}, 5));
}

const DialBegin kDial101To102 = Dial("101", "102", "U1", "U2");
// A second call from the same caller with channels of its own, so after both dials 101 has the two
// calls U1 and U3.
const DialBegin kDial101To103 = Dial("101", "103", "U3", "U4");

struct StatusMessage {
  std::string key;
  std::string body;
  friend bool operator==(const StatusMessage&, const StatusMessage&) = default;
};

// Lets the test framework print key and body when a comparison fails.
std::ostream& operator<<(std::ostream& out, const StatusMessage& message) {
  return out << message.key << " " << message.body;
}

// Builds the expected message for one device. The calls are JSON texts and must be given in the
// order in which the device lists them.
StatusMessage Status(std::string_view number, std::string_view status,
                     std::initializer_list<std::string_view> calls = {}) {
  return {StatusKey(number), StatusBody(number, status, calls)};
}

// The device-status messages taken, checking that each is one.
std::vector<StatusMessage> StatusMessages(const std::vector<Published>& published) {
  std::vector<StatusMessage> out;
  for (const Published& message : published) {
    // Expectations and not assertions, so that the list is complete even when one message is
    // wrong. A status answers no request, hence the null Origin.
    EXPECT_EQ(message.OperationCode, "EV_PBX_DEVICE_STATUS");
    EXPECT_EQ(message.Origin, nullptr);
    out.push_back({message.RoutingKey, message.Body});
  }
  return out;
}

using Event =
    std::variant<DialBegin, Hangup, BridgeEnter, DeviceStateChange, domain::ChannelUpdate>;

// Takes both arguments by value: a coroutine keeps its parameters in its frame, so the repository
// and the event stay alive while it is suspended, even if the caller's objects are gone.
asio::awaitable<std::optional<core::Error>> Process(std::shared_ptr<PBXRepository> repo,
                                                    Event event) {
  if (auto* e = std::get_if<DialBegin>(&event)) co_return co_await repo->ProcessDialBegin(*e);
  if (auto* e = std::get_if<Hangup>(&event)) co_return co_await repo->ProcessHangup(*e);
  if (auto* e = std::get_if<BridgeEnter>(&event)) co_return co_await repo->ProcessBridgeEnter(*e);
  if (auto* e = std::get_if<domain::ChannelUpdate>(&event)) {
    co_return co_await repo->ProcessChannelUpdate(*e);
  }
  // Whatever is left must be a DeviceStateChange. A new alternative in Event needs its own branch
  // above, or std::get throws here.
  co_return co_await repo->ProcessDeviceStateChange(std::get<DeviceStateChange>(event));
}

// A whole heartbeat, step after step, as the loop sends it when nothing else comes.
asio::awaitable<std::optional<core::Error>> HeartBeat(std::shared_ptr<PBXRepository> repo) {
  // An error in the topology ends the heartbeat before any status is sent.
  if (auto error = co_await repo->ProcessTopology()) co_return error;
  std::optional<std::string> last;
  for (;;) {
    // Each step has three outcomes: an error, no number when the round is over, or the number just
    // sent, which becomes the starting point of the next step. For three phones last runs from
    // none through 101 and 102 to 103, and the fourth call ends the loop.
    auto sent = co_await repo->ProcessNextHeartBeatStatus(last);
    if (!sent) co_return sent.error();
    if (!*sent) co_return std::nullopt;
    last = std::move(**sent);
  }
}

// One status of a heartbeat, the one after `after`: the number it sent, none once it is over.
std::optional<std::string> NextHeartBeatStatus(RecordingPublisher& publisher, PBXRepository& repo,
                                               std::optional<std::string> after) {
  std::optional<std::string> sent;
  // The coroutine lambda captures nothing and gets everything as parameters, which live in its
  // frame and do not depend on the lambda object. The result is written through a reference to
  // sent, which outlives the run because Run returns only when the step is done.
  const auto error = publisher.Run(
      [](PBXRepository& repo, std::optional<std::string> after,
         std::optional<std::string>& sent) -> asio::awaitable<std::optional<core::Error>> {
        auto step = co_await repo.ProcessNextHeartBeatStatus(after);
        if (!step) co_return step.error();
        sent = std::move(*step);
        co_return std::nullopt;
      }(repo, std::move(after), sent));
  EXPECT_EQ(error, std::nullopt);
  return sent;
}

class RepositoryTest : public ::testing::Test {
 protected:
  // Without this the repository still changes its statuses but publishes nothing, and the tests
  // would find an empty list.
  void SetUp() override { repo->SetOutgoingChannel(publisher.channel); }

  std::optional<core::Error> Run(Event event) { return publisher.Run(Process(repo, event)); }

  // Throws for a number that has no status, so a missing device fails the test instead of reading
  // as idle.
  const domain::DeviceStatus& StatusOf(const std::string& number) {
    return repo->DevicesStatus().at(number);
  }

  RecordingPublisher publisher;
  std::shared_ptr<PBXRepository> repo =
      NewPBXRepository(PhoneBook({"101", "102", "103"}), kLocation);
};

TEST_F(RepositoryTest, StartsWithEveryDeviceIdle) {
  const auto devices = repo->Devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1].Fullname, "Phone 102");
  for (const auto& [number, status] : repo->DevicesStatus()) {
    EXPECT_EQ(status, (domain::DeviceStatus{number, "IDLE", {}}));
  }
  EXPECT_EQ(repo->DevicesStatus().size(), 3u);
}

// A call from 101 to 102, answered, and 101 hanging up first: every message, in order.
TEST_F(RepositoryTest, AnsweredCall) {
  EXPECT_EQ(Run(kDial101To102), std::nullopt);
  EXPECT_EQ(Run(Ring("102", "U2")), std::nullopt);  // told by the device state that follows
  EXPECT_EQ(Run(DeviceStateChange{"102", "RINGING"}), std::nullopt);
  EXPECT_EQ(Run(Enter("102", "U2", "U1")), std::nullopt);
  EXPECT_EQ(Run(Enter("101", "U1")), std::nullopt);
  EXPECT_EQ(Run(HangUp("101", "U1")), std::nullopt);
  EXPECT_EQ(Run(HangUp("102", "U2")), std::nullopt);

  // The dial gives two messages and the device state, the two bridge entries and the two hang-ups
  // one each, which makes seven. The ringing of 102 gives none.
  ASSERT_EQ(publisher.published.size(), 7u);
  // Key and body of the first two messages are spelled out in full, so that the helpers used in
  // the comparison below are themselves checked against plain text.
  EXPECT_EQ(publisher.published[0].RoutingKey, "c.1.n.2.p.3.pbx.4.d.101.device_status");
  EXPECT_EQ(publisher.published[0].Body,
            R"({"phone_number":"101","status":"DIALING","calls":[{"id":"U1","initiator":"101",)"
            R"("participants":["102","101"]}]})");
  EXPECT_EQ(publisher.published[1].RoutingKey, "c.1.n.2.p.3.pbx.4.d.102.device_status");
  EXPECT_EQ(publisher.published[1].Body,
            R"({"phone_number":"102","status":"IDLE","calls":[{"id":"U2","initiator":"101",)"
            R"("participants":["102","101"]}]})");
  EXPECT_EQ(StatusMessages(publisher.published), (std::vector<StatusMessage>{
                                                     Status("101", "DIALING", {kCallU1}),
                                                     Status("102", "IDLE", {kCallU2}),
                                                     Status("102", "RINGING", {kCallU2}),
                                                     Status("102", "TALKING", {kCallU2}),
                                                     Status("101", "TALKING", {kCallU1}),
                                                     Status("101", "IDLE"),
                                                     Status("102", "IDLE"),
                                                 }));
  // A device that takes no part in the call keeps its status.
  EXPECT_EQ(StatusOf("103"), (domain::DeviceStatus{"103", "IDLE", {}}));
}

// One row of the table: the events that set the scene, the event under test, and what it must
// return, publish and leave behind in device 101.
struct TransitionCase {
  const char* name;
  std::vector<Event> before;  // brings the devices into the state the case starts from
  Event event;
  // An error does not mean that nothing happened: a dial to an unknown number returns one and
  // still publishes the caller.
  std::optional<core::Error> error;
  std::vector<StatusMessage> published;
  // 101's status afterwards.
  std::string status101;
  size_t calls101;
};

// Each case feeds one event to a prepared repository and compares the error, the messages and the
// state of 101. Across the table the status follows the channels and not the reported device
// state: a 101 that is dialling stays DIALING when RINGING or NOT_INUSE is reported for it.
TEST_F(RepositoryTest, Transitions) {
  const core::Error unknown("unknown callerID");
  const core::Error selfCall("self-call event, ignore");
  // clang-format off
  const std::string call101In = R"({"id":"U6","initiator":"103","participants":["101","103"]})";
  // The empty participant is kept in the list, since nobody is named on the other side of this
  // channel.
  const std::string bridged101 = R"({"id":"U1","initiator":"101","participants":["","101"]})";
  const TransitionCase cases[] = {
      {"a device state publishes what the channels give", {kDial101To102},
       DeviceStateChange{"101", "RINGING"}, {}, {Status("101", "DIALING", {kCallU1})}, "DIALING", 1},
      {"a device state without channels shows idle", {}, DeviceStateChange{"101", "RINGING"}, {},
       {Status("101", "IDLE")}, "IDLE", 0},
      {"not in use leaves the channels as they are", {kDial101To102},
       DeviceStateChange{"101", "NOT_INUSE"}, {}, {Status("101", "DIALING", {kCallU1})},
       "DIALING", 1},
      {"busy leaves a talking device as it is", {kDial101To102, Enter("101", "U1")},
       DeviceStateChange{"101", "BUSY"}, {}, {Status("101", "TALKING", {kCallU1})}, "TALKING", 1},
      // A conference member: no dial, the channel in a bridge, nobody named on the other side.
      {"a bridge entered without a dial is a call", {Enter("101", "U1")},
       DeviceStateChange{"101", "UNAVAILABLE"}, {}, {Status("101", "TALKING", {bridged101})},
       "TALKING", 1},
      {"state change for a device not in the book", {kDial101To102},
       DeviceStateChange{"555", "RINGING"}, {}, {}, "DIALING", 1},
      {"state change matches numbers byte for byte", {kDial101To102},
       DeviceStateChange{"101 ", "NOT_INUSE"}, {}, {}, "DIALING", 1},
      {"bridge enter talks and keeps the calls", {kDial101To102}, Enter("101", "U1"),
       {}, {Status("101", "TALKING", {kCallU1})}, "TALKING", 1},
      {"bridge enter for a device not in the book", {}, Enter("555", "X"), {}, {},
       "IDLE", 0},
      {"hang-up of the last call", {kDial101To102}, HangUp("101", "U1"), {},
       {Status("101", "IDLE")}, "IDLE", 0},
      {"hang-up with a call left", {kDial101To102, kDial101To103}, HangUp("101", "U1"), {},
       {Status("101", "DIALING", {kCallU3})}, "DIALING", 1},
      {"a second dial of one channel updates its call, never a copy",
       {kDial101To102}, kDial101To102, {},
       {Status("101", "DIALING", {kCallU1}), Status("102", "IDLE", {kCallU2})}, "DIALING", 1},
      {"hang-up matching no call publishes the status unchanged", {kDial101To102},
       HangUp("101", "U9"), {}, {Status("101", "DIALING", {kCallU1})}, "DIALING", 1},
      {"hang-up of an outside line", {kDial101To102}, HangUp("0612345678", "U7"), unknown,
       {}, "DIALING", 1},
      {"dial to a number not in the book: the caller is published, with a warning", {},
       Dial("101", "0612345678", "U1", "U2"), unknown,
       {Status("101", "DIALING", {R"({"id":"U1","initiator":"101","participants":["0612345678","101"]})"})},
       "DIALING", 1},
      {"dial from a number not in the book: the callee has its call, with a warning", {},
       Dial("0612345678", "101", "U1", "U2"), unknown,
       {Status("101", "IDLE", {R"({"id":"U2","initiator":"0612345678","participants":["101","0612345678"]})"})},
       "IDLE", 1},
      {"self-call changes nothing", {}, Dial("101", "101", "U1", "U2"), selfCall,
       {}, "IDLE", 0},
      {"dial without numbers is a self-call", {}, Dial("", "", "U1", "U2"),
       selfCall, {}, "IDLE", 0},
      {"callee keeps its status", {kDial101To102, Enter("101", "U1")},
       Dial("103", "101", "U5", "U6"), {},
       {Status("103", "DIALING", {R"({"id":"U5","initiator":"103","participants":["101","103"]})"}),
        Status("101", "TALKING", {kCallU1, call101In})},
       "TALKING", 2},
      // The PBX follows a phone that starts to ring with its device state, which publishes it.
      {"a channel that rings is left to the device state", {Dial("103", "101", "U5", "U6")},
       Ring("101", "U6"), {}, {}, "RINGING", 1},
      {"a dialled phone that answered rings on until its bridge", {Dial("103", "101", "U5", "U6")},
       Update(domain::ChannelUpdate::Kind::kNewstate, Leg("101", "U6", "U5", 6)), {}, {},
       "RINGING", 1},
      {"dialling out while talking shows the dial",
       {Dial("103", "101", "U5", "U6"), Enter("101", "U6", "U5")},
       Dial("101", "102", "U7", "U8"), {},
       {Status("101", "DIALING", {call101In, R"({"id":"U7","initiator":"101","participants":["102","101"]})"}),
        Status("102", "IDLE", {R"({"id":"U8","initiator":"101","participants":["102","101"]})"})},
       "DIALING", 2},
      {"a call waiting does not change a talking device",
       {kDial101To102, Enter("101", "U1"), Dial("103", "101", "U5", "U6")}, Ring("101", "U6"),
       {}, {}, "TALKING", 2},
      {"a new connected line names the other side", {kDial101To102, Enter("101", "U1")},
       Update(domain::ChannelUpdate::Kind::kNewConnectedLine, Leg("101", "U1", "U1", 6, "103")),
       {}, {Status("101", "TALKING", {kCallU3Peer})}, "TALKING", 1},
      {"leaving a bridge keeps talking until the hang-up", {kDial101To102, Enter("101", "U1")},
       Update(domain::ChannelUpdate::Kind::kBridgeLeave, Leg("101", "U1", "U1", 6)), {}, {},
       "TALKING", 1},
  };
  // clang-format on
  for (const TransitionCase& c : cases) {
    // Names the case in every failure of this round, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    // Publisher and repository hide those of the fixture, so each case starts with idle devices
    // and leaves nothing to the next one.
    RecordingPublisher publisher;
    auto repo = NewPBXRepository(PhoneBook({"101", "102", "103"}), kLocation);
    repo->SetOutgoingChannel(publisher.channel);
    for (const Event& event : c.before)
      publisher.Run(Process(repo, event));
    // Drops the messages of the preparing events, so that only those of the event under test are
    // compared.
    publisher.published.clear();

    EXPECT_EQ(publisher.Run(Process(repo, c.event)), c.error);
    EXPECT_EQ(StatusMessages(publisher.published), c.published);
    // Checked apart from the messages, because an event can change a status without publishing it:
    // when the channel of 101 starts to ring, its status becomes RINGING and no message goes out.
    const auto& status = repo->DevicesStatus().at("101");
    EXPECT_EQ(status.Status, c.status101);
    EXPECT_EQ(status.Calls.size(), c.calls101);
  }
}

// Each message is handed over only once the publisher has taken the one before: a DialBegin
// returns after the second of its two messages has been taken, not before.
TEST(RepositoryHandOff, WaitsForThePublisherToTakeEachMessage) {
  // With false the publisher takes nothing by itself; each message waits until TakeOne is called.
  RecordingPublisher publisher(false);
  auto repo = NewPBXRepository(PhoneBook({"101", "102"}), kLocation);
  repo->SetOutgoingChannel(publisher.channel);

  bool done = false;
  std::optional<core::Error> result;
  // Runs the dial up to the point where its first message waits to be taken. done and result are
  // filled in when the coroutine finishes.
  publisher.Start(repo->ProcessDialBegin(kDial101To102), done, result);
  EXPECT_FALSE(done);
  ASSERT_TRUE(publisher.TakeOne());
  EXPECT_FALSE(done);
  ASSERT_EQ(publisher.published.size(), 1u);
  EXPECT_EQ(publisher.published[0].RoutingKey, StatusKey("101"));
  // Taking the caller's message left the dial waiting with the callee's; taking this one lets it
  // return.
  ASSERT_TRUE(publisher.TakeOne());
  EXPECT_TRUE(done);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(publisher.published[1].RoutingKey, StatusKey("102"));
}

// Messages are reused once the publisher lets go of them; one it still holds never changes.
TEST_F(RepositoryTest, HeldMessagesKeepTheirContent) {
  // While keep is set the publisher holds on to the messages themselves, here the two of the dial.
  publisher.keep = true;
  Run(kDial101To102);
  publisher.keep = false;
  // Ten more events follow, enough to show a held message being written over if the repository
  // reused it too early.
  for (int i = 0; i < 5; ++i) {
    Run(Enter("102", "U2", "U1"));
    Run(DeviceStateChange{"101", "INUSE"});
  }
  ASSERT_EQ(publisher.held.size(), 2u);
  EXPECT_EQ(publisher.held[0]->Body, StatusBody("101", "DIALING", {kCallU1}));
  EXPECT_EQ(publisher.held[1]->Body, StatusBody("102", "IDLE", {kCallU2}));
  EXPECT_EQ(publisher.held[1]->RoutingKey, StatusKey("102"));
  // The last event reports INUSE for 101, yet the status stays DIALING, because only 102 has
  // entered the bridge.
  EXPECT_EQ(publisher.published.back().Body, StatusBody("101", "DIALING", {kCallU1}));
}

TEST_F(RepositoryTest, HeartBeatIsTheTopologyThenEveryStatus) {
  Run(kDial101To102);
  // Leaves only the messages of the heartbeat: one topology and three statuses.
  publisher.published.clear();
  EXPECT_EQ(publisher.Run(HeartBeat(repo)), std::nullopt);

  ASSERT_EQ(publisher.published.size(), 4u);
  const Published& topology = publisher.published[0];
  EXPECT_EQ(topology.OperationCode, "EV_PBX_DEV_TOPOLOGY");
  EXPECT_EQ(topology.RoutingKey, "c.1.n.2.p.3.pbx.4.topology");
  // The topology lists the devices in the order of the phone book.
  EXPECT_EQ(topology.Body, R"({"devices":[)" + DeviceJson("101") + "," + DeviceJson("102") + "," +
                               DeviceJson("103") + "]}");
  EXPECT_EQ(topology.Origin, nullptr);

  // One status per device, in phone-number order.
  EXPECT_EQ(StatusMessages({publisher.published.begin() + 1, publisher.published.end()}),
            (std::vector<StatusMessage>{Status("101", "DIALING", {kCallU1}),
                                        Status("102", "IDLE", {kCallU2}), Status("103", "IDLE")}));
}

// Events handled between two steps of a heartbeat: a status still to come goes out as it is then,
// one already sent is not sent again by the heartbeat.
TEST_F(RepositoryTest, HeartBeatStatusesAreTakenAtTheirStep) {
  // The callee's view of the second dial, under 103's own channel U4.
  constexpr std::string_view kCallU4 =
      R"({"id":"U4","initiator":"101","participants":["103","101"]})";
  EXPECT_EQ(publisher.Run(repo->ProcessTopology()), std::nullopt);
  // Starts the round with no number before it; the step returns the number whose status it sent,
  // which the next step is given.
  EXPECT_EQ(NextHeartBeatStatus(publisher, *repo, std::nullopt), "101");
  Run(kDial101To102);
  // The dial has published 102 already, but the heartbeat still sends it in its turn, now with the
  // call. 101 was sent before the dial and is not repeated by the heartbeat.
  EXPECT_EQ(NextHeartBeatStatus(publisher, *repo, "101"), "102");
  Run(DeviceStateChange{"103", "RINGING"});  // no call: stays IDLE
  Run(kDial101To103);
  EXPECT_EQ(NextHeartBeatStatus(publisher, *repo, "102"), "103");
  EXPECT_EQ(NextHeartBeatStatus(publisher, *repo, "103"), std::nullopt);
  // Past a number outside the table, the heartbeat goes on from the next one in order.
  EXPECT_EQ(NextHeartBeatStatus(publisher, *repo, "1015"), "102");

  // One topology, five statuses from the dials and the device state, and four from the heartbeat
  // steps. The step after 103 sends nothing.
  ASSERT_EQ(publisher.published.size(), 10u);
  EXPECT_EQ(publisher.published[0].OperationCode, "EV_PBX_DEV_TOPOLOGY");
  EXPECT_EQ(StatusMessages({publisher.published.begin() + 1, publisher.published.end()}),
            (std::vector<StatusMessage>{
                Status("101", "IDLE"),                         // heartbeat
                Status("101", "DIALING", {kCallU1}),           // the dial
                Status("102", "IDLE", {kCallU2}),              //
                Status("102", "IDLE", {kCallU2}),              // heartbeat, with the call
                Status("103", "IDLE"),                         // the state change
                Status("101", "DIALING", {kCallU1, kCallU3}),  // the second dial
                Status("103", "IDLE", {kCallU4}),              //
                Status("103", "IDLE", {kCallU4}),              // heartbeat, with the call
                Status("102", "IDLE", {kCallU2}),              // after 1015
            }));
}

// A full-info message carries the whole picture and, as Origin, the very delivery that asked for
// it, or null when nobody did. The body is the same in both cases.
TEST_F(RepositoryTest, FullInfoWithAndWithoutOrigin) {
  Run(kDial101To102);
  publisher.published.clear();
  auto request = std::make_shared<rabbitmqbroker::BrokerDelivery>();
  request->deliveryTag = 9;
  EXPECT_EQ(publisher.Run(repo->ProcessFullInfo(request)), std::nullopt);
  EXPECT_EQ(publisher.Run(repo->ProcessFullInfo(nullptr)), std::nullopt);

  // The devices form an array in phone-book order, while the statuses form an object keyed by
  // number and sorted by it.
  const std::string body =
      R"({"devices":[)" + DeviceJson("101") + "," + DeviceJson("102") + "," + DeviceJson("103") +
      R"(],"devices_status":{"101":)" + StatusBody("101", "DIALING", {kCallU1}) + R"(,"102":)" +
      StatusBody("102", "IDLE", {kCallU2}) + R"(,"103":)" + StatusBody("103", "IDLE") + "}}";
  ASSERT_EQ(publisher.published.size(), 2u);
  for (const Published& message : publisher.published) {
    EXPECT_EQ(message.OperationCode, "EV_PBX_FULLINFO");
    EXPECT_EQ(message.RoutingKey, "c.1.n.2.p.3.pbx.4.fullinfo");
    EXPECT_EQ(message.Body, body);
  }
  EXPECT_EQ(publisher.published[0].Origin, request);
  EXPECT_EQ(publisher.published[1].Origin, nullptr);

  // A burst: one snapshot, one message per origin in their order, each with the whole body.
  publisher.published.clear();
  auto second = std::make_shared<rabbitmqbroker::BrokerDelivery>();
  second->deliveryTag = 10;
  // An entry without a delivery may stand among the others and still gets its message, with a null
  // Origin.
  std::vector<repository::DeliveryPtr> burst{request, second, nullptr};
  EXPECT_EQ(publisher.Run(repo->ProcessFullInfo(std::move(burst))), std::nullopt);
  ASSERT_EQ(publisher.published.size(), 3u);
  EXPECT_EQ(publisher.published[0].Origin, request);
  EXPECT_EQ(publisher.published[1].Origin, second);
  EXPECT_EQ(publisher.published[2].Origin, nullptr);
  for (const Published& message : publisher.published)
    EXPECT_EQ(message.Body, body);
}

// An empty book is valid: the heartbeat consists of its topology alone, and both bodies show an
// empty array or object instead of leaving the field out.
TEST(RepositoryReports, EmptyPhoneBook) {
  RecordingPublisher publisher;
  auto repo = NewPBXRepository({}, kLocation);
  repo->SetOutgoingChannel(publisher.channel);
  publisher.Run(HeartBeat(repo));
  publisher.Run(repo->ProcessFullInfo(nullptr));
  ASSERT_EQ(publisher.published.size(), 2u);
  EXPECT_EQ(publisher.published[0].Body, R"({"devices":[]})");
  EXPECT_EQ(publisher.published[1].Body, R"({"devices":[],"devices_status":{}})");
}

// The devices keep their order 20, 100, 3, while the statuses sort by character: "100" before "20"
// before "3". Sorting by value would put 3 first.
TEST(RepositoryReports, PhoneNumbersSortAsText) {
  RecordingPublisher publisher;
  auto repo = NewPBXRepository(PhoneBook({"20", "100", "3"}), kLocation);
  repo->SetOutgoingChannel(publisher.channel);
  publisher.Run(repo->ProcessFullInfo(nullptr));
  ASSERT_EQ(publisher.published.size(), 1u);
  EXPECT_EQ(publisher.published[0].Body,
            R"({"devices":[)" + DeviceJson("20") + "," + DeviceJson("100") + "," + DeviceJson("3") +
                R"(],"devices_status":{"100":)" + StatusBody("100", "IDLE") + R"(,"20":)" +
                StatusBody("20", "IDLE") + R"(,"3":)" + StatusBody("3", "IDLE") + "}}");
}

// Two devices with one number: both listed, one shared status; removing the number removes the
// first device and the status, and leaves the second listed without one.
TEST(RepositoryReports, DuplicatePhoneNumbers) {
  RecordingPublisher publisher;
  std::vector<Device> devices = PhoneBook({"101", "101", "102"});
  // Gives the second device a different name, so the two with one number can be told apart in the
  // checks.
  devices[1].Fullname = "Second";
  auto repo = NewPBXRepository(devices, kLocation);
  repo->SetOutgoingChannel(publisher.channel);
  EXPECT_EQ(repo->Devices(), devices);
  EXPECT_EQ(repo->DevicesStatus().size(), 2u);

  publisher.Run(HeartBeat(repo));
  // One topology and two statuses, because the two devices numbered 101 share one.
  ASSERT_EQ(publisher.published.size(), 3u);
  EXPECT_EQ(publisher.published[0].Body,
            R"({"devices":[)" + DeviceJson("101") +
                R"(,{"phone_number":"101","fullname":"Second","location_id":"L1",)"
                R"("location_type":"desk","type":"sip"},)" +
                DeviceJson("102") + "]}");

  EXPECT_EQ(repo->RemoveDevice(devices[0]), std::nullopt);
  EXPECT_EQ(repo->Devices(), (std::vector<Device>{devices[1], devices[2]}));
  EXPECT_FALSE(repo->DevicesStatus().contains("101"));
  publisher.published.clear();
  publisher.Run(HeartBeat(repo));
  // The topology still lists the second 101, but with its status gone only 102 follows.
  ASSERT_EQ(publisher.published.size(), 2u);
  EXPECT_EQ(publisher.published[1].RoutingKey, StatusKey("102"));
}

// Removal goes by the phone number alone: the other fields are empty here and need not match. A
// number that is not in the book changes nothing and is no error.
TEST(RepositoryReports, RemoveDevice) {
  auto repo = NewPBXRepository(PhoneBook({"101", "102", "103"}), kLocation);
  EXPECT_EQ(repo->RemoveDevice(Device{"999", "", "", "", ""}), std::nullopt);
  EXPECT_EQ(repo->Devices(), PhoneBook({"101", "102", "103"}));
  EXPECT_EQ(repo->DevicesStatus().size(), 3u);

  EXPECT_EQ(repo->RemoveDevice(Device{"102", "", "", "", ""}), std::nullopt);
  EXPECT_EQ(repo->Devices(), PhoneBook({"101", "103"}));
  EXPECT_FALSE(repo->DevicesStatus().contains("102"));
  EXPECT_EQ(repo->DevicesStatus().size(), 2u);
}

TEST(RepositoryReports, NegativeLocationNumbers) {
  RecordingPublisher publisher;
  // The smallest 64-bit value has no positive counterpart in its type, so writing it by first
  // negating it would overflow. The key must show all of its digits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto repo = NewPBXRepository(PhoneBook({"101"}), domain::Location{-1, 2, -3, kMin});
  repo->SetOutgoingChannel(publisher.channel);
  publisher.Run(HeartBeat(repo));
  publisher.Run(repo->ProcessFullInfo(nullptr));
  ASSERT_EQ(publisher.published.size(), 3u);
  EXPECT_EQ(publisher.published[0].RoutingKey, "c.-1.n.2.p.-3.pbx.-9223372036854775808.topology");
  EXPECT_EQ(publisher.published[1].RoutingKey,
            "c.-1.n.2.p.-3.pbx.-9223372036854775808.d.101.device_status");
  EXPECT_EQ(publisher.published[2].RoutingKey, "c.-1.n.2.p.-3.pbx.-9223372036854775808.fullinfo");
}

// Text from the phone book and the PBX goes into bodies escaped, and into routing keys as is.
TEST(RepositoryReports, UntrustedTextInBodies) {
  RecordingPublisher publisher;
  // Each field brings its own difficulty: angle brackets, an ampersand with a line break, a byte
  // that is not valid UTF-8 and becomes the replacement character, the line separator U+2028, and
  // a quotation mark.
  std::vector<Device> devices = {{"1<2>", "A & B\n", "\xFF", "\xE2\x80\xA8", "\""}};
  auto repo = NewPBXRepository(devices, kLocation);
  repo->SetOutgoingChannel(publisher.channel);
  publisher.Run(HeartBeat(repo));
  ASSERT_EQ(publisher.published.size(), 2u);
  EXPECT_EQ(publisher.published[0].Body,
            R"({"devices":[{"phone_number":"1\u003c2\u003e","fullname":"A \u0026 B\n",)"
            R"("location_id":"\ufffd","location_type":"\u2028","type":"\""}]})");
  EXPECT_EQ(publisher.published[1].RoutingKey, "c.1.n.2.p.3.pbx.4.d.1<2>.device_status");
}

// Without a channel the transitions still change statuses; nothing is published and nothing
// waits. A closed channel (shutdown) ends every operation at once.
TEST(RepositoryWithoutPublisher, UnsetOrClosedChannel) {
  // The publisher takes nothing by itself, so an operation that waited for it would not finish.
  // Both rounds must run to the end and arrive at the same statuses.
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "unset");
    RecordingPublisher publisher(false);
    auto repo = NewPBXRepository(PhoneBook({"101", "102"}), kLocation);
    if (closed) {
      repo->SetOutgoingChannel(publisher.channel);
      // The repository already holds the channel when it is closed, as happens at a shutdown.
      publisher.channel->Close();
    }
    EXPECT_EQ(publisher.Run(Process(repo, kDial101To102)), std::nullopt);
    EXPECT_EQ(publisher.Run(Process(repo, Ring("102", "U2"))), std::nullopt);
    EXPECT_EQ(publisher.Run(Process(repo, DeviceStateChange{"102", "RINGING"})), std::nullopt);
    EXPECT_EQ(publisher.Run(Process(repo, Enter("101", "U1"))), std::nullopt);
    EXPECT_EQ(publisher.Run(HeartBeat(repo)), std::nullopt);
    EXPECT_EQ(publisher.Run(repo->ProcessFullInfo(nullptr)), std::nullopt);
    // The transitions took effect although no message left: 101 entered a bridge and 102 rings.
    EXPECT_EQ(repo->DevicesStatus().at("101").Status, "TALKING");
    EXPECT_EQ(repo->DevicesStatus().at("102").Status, "RINGING");
    EXPECT_TRUE(publisher.published.empty());
  }
}

}  // namespace
}  // namespace telquist::repository

namespace telquist::repository {
namespace {

// A rebuild publishes exactly the statuses it changed, in phone-number order, and nothing when
// the statuses were right already; a number outside the phone book is no status of its own.
TEST_F(RepositoryTest, RebuildPublishesOnlyWhatChanged) {
  EXPECT_EQ(Run(kDial101To102), std::nullopt);  // 101 DIALING, 102 with its call
  publisher.published.clear();

  // Builds one row of the PBX's channel listing. It gives no bridge, so none of these channels
  // counts as talking.
  const auto channel = [](const char* name, const char* uniqueid, const char* linkedid,
                          const char* state, const char* connected, const char* application) {
    return core::EventMap{
        {"Channel", name},       {"Uniqueid", uniqueid},          {"Linkedid", linkedid},
        {"ChannelState", state}, {"ConnectedLineNum", connected}, {"Application", application}};
  };
  // U1 is missing here, so 101 has no channel left and must become idle. 102 matches what the dial
  // gave it, 103 has a call that no event told of, and 999 is not in the phone book.
  const std::vector<core::EventMap> listed = {
      channel("PJSIP/102-00000001", "U2", "U1", "0", "101", "AppDial"),  // as it is
      channel("PJSIP/103-00000005", "U5", "U4", "5", "999", "AppDial"),
      channel("PJSIP/999-00000004", "U4", "U4", "4", "103", "Dial"),
  };
  const auto rebuild = [&] {
    return publisher.Run(repo->ProcessRebuild(domain::ChannelTable::FromList(listed)));
  };
  EXPECT_EQ(rebuild(), std::nullopt);
  // The call has the id of 103's own channel, and 999 may appear as initiator and participant
  // although it has no status of its own.
  const std::string call103 = R"({"id":"U5","initiator":"999","participants":["103","999"]})";
  EXPECT_EQ(StatusMessages(publisher.published), (std::vector<StatusMessage>{
                                                     Status("101", "IDLE"),
                                                     Status("103", "RINGING", {call103}),
                                                 }));
  EXPECT_FALSE(repo->DevicesStatus().contains("999"));

  publisher.published.clear();
  // The same listing again finds every status as it should be, so nothing is sent.
  EXPECT_EQ(rebuild(), std::nullopt);
  EXPECT_TRUE(publisher.published.empty());
  EXPECT_EQ(StatusOf("102"),
            (domain::DeviceStatus{"102", "IDLE", {{"U2", "101", {"102", "101"}}}}));
}

// Builds a listing row that can also name a bridge; the empty default means the channel is in
// none.
core::EventMap Listed(const char* name, const char* uniqueid, const char* linkedid,
                      const char* state, const char* connected, const char* application,
                      const char* bridge = "") {
  return {{"Channel", name},       {"Uniqueid", uniqueid},          {"Linkedid", linkedid},
          {"ChannelState", state}, {"ConnectedLineNum", connected}, {"Application", application},
          {"BridgeId", bridge}};
}

// The self-check reads the PBX's answer as the rebuild would: a device drifts when its status or
// calls differ from what the answer gives it, and only such a device that no event named is
// corrected, its channels taken from the answer and its status published, while the channels of
// every other device stay as the events left them.
TEST_F(RepositoryTest, SelfCheckCorrectsOnlyDriftThatNoEventNamed) {
  // These three events leave 101 and 102 talking to each other, the state the listings below are
  // compared with.
  EXPECT_EQ(Run(kDial101To102), std::nullopt);
  EXPECT_EQ(Run(Enter("101", "U1")), std::nullopt);
  EXPECT_EQ(Run(Enter("102", "U2", "U1")), std::nullopt);
  publisher.published.clear();

  // The channel names differ from those in the events, "PJSIP/101-00000001" against
  // "PJSIP/101-U1", and still no drift may be reported, since only status and calls are compared.
  const core::EventMap leg101 = Listed("PJSIP/101-00000001", "U1", "U1", "6", "102", "Dial", "B1");
  const core::EventMap leg102 =
      Listed("PJSIP/102-00000002", "U2", "U1", "6", "101", "AppDial", "B1");
  const core::EventMap ringing103 = Listed("PJSIP/103-00000005", "U5", "U4", "5", "999", "AppDial");
  const auto answer = [](std::vector<core::EventMap> listed) {
    return domain::ChannelTable::FromList(listed);
  };
  EXPECT_EQ(repo->Drift(answer({leg101, leg102})), std::vector<std::string>{})
      << "the live path and the answer agree";
  EXPECT_EQ(repo->Drift(answer({leg101, leg102, ringing103})), std::vector<std::string>{"103"});
  // 102 TALKING with another call: calls count as much as the status.
  core::EventMap other102 = leg102;
  // Only the other party changes; 102 is TALKING in both views, and still it counts as drifted.
  other102["ConnectedLineNum"] = "103";
  EXPECT_EQ(repo->Drift(answer({leg101, other102})), std::vector<std::string>{"102"});

  // Both hang-ups lost, and a call the service never saw; 102 was named by an event meanwhile.
  const domain::ChannelTable lost = answer({ringing103});
  // The listing knows only the channel of 103. By it 101 and 102 would be idle and 103 would ring,
  // so all three differ, and they are named in phone-number order.
  EXPECT_EQ(repo->Drift(lost), (std::vector<std::string>{"101", "102", "103"}));
  std::vector<Correction> corrections;
  // Devices that the correction must not touch, even though they drift.
  const DeviceNames left = {"102"};
  // ProcessCorrection returns the corrections and not an error, so a small coroutine fits it to
  // Run and passes the list out by reference. The referenced objects are locals that outlive the
  // run.
  const auto error = publisher.Run(
      [](PBXRepository& repo, const domain::ChannelTable& answer, const DeviceNames& left,
         std::vector<Correction>& out) -> asio::awaitable<std::optional<core::Error>> {
        out = co_await repo.ProcessCorrection(answer, left);
        co_return std::nullopt;
      }(*repo, lost, left, corrections));
  EXPECT_EQ(error, std::nullopt);
  const std::string call103 = R"({"id":"U5","initiator":"999","participants":["103","999"]})";
  EXPECT_EQ(StatusMessages(publisher.published), (std::vector<StatusMessage>{
                                                     Status("101", "IDLE"),
                                                     Status("103", "RINGING", {call103}),
                                                 }));
  ASSERT_EQ(corrections.size(), 2u);
  // Was holds the status before the correction and Now the one after it, so the caller can tell
  // what had gone wrong.
  EXPECT_EQ(corrections[0].Was,
            (domain::DeviceStatus{"101", "TALKING", {{"U1", "101", {"102", "101"}}}}));
  EXPECT_EQ(corrections[0].Now, (domain::DeviceStatus{"101", "IDLE", {}}));
  EXPECT_EQ(corrections[1].Was, (domain::DeviceStatus{"103", "IDLE", {}}));
  EXPECT_EQ(corrections[1].Now.Status, "RINGING");
  EXPECT_EQ(StatusOf("102").Status, "TALKING") << "left alone";
  // Skipping 102 did not hide its drift: it is reported again until an event or a later correction
  // settles it.
  EXPECT_EQ(repo->Drift(lost), std::vector<std::string>{"102"});

  // 102's channel is still the one the events gave it: its own hang-up ends its call.
  publisher.published.clear();
  EXPECT_EQ(Run(HangUp("102", "U2")), std::nullopt);
  EXPECT_EQ(StatusMessages(publisher.published),
            (std::vector<StatusMessage>{Status("102", "IDLE")}));
  // With its channel gone 102 is idle, as the listing has it, and the two views agree for every
  // device.
  EXPECT_EQ(repo->Drift(lost), std::vector<std::string>{});
}

}  // namespace
}  // namespace telquist::repository
