/*
 * Plays telephone features as scripts of AMI events. MakeFeature picks the class for a kind, and
 * each call to Next has that class write one phase: step appends the events in the order they are
 * sent while it updates channels, bridges and device counts. Later phases build on what earlier
 * ones left in those members, so they run once each and in order, until step returns nothing.
 * CalledLeg, DialPhone, AnswerAndBridge and HangUpBridged hold the sequences that several features
 * share.
 */
#include "features.hpp"

#include <fmt/format.h>

#include <map>
#include <tuple>

namespace telquist::pbxsim {

namespace {

// Application data for the legs the PBX rings, and for the channel that takes such a leg's place
// in a pickup.
constexpr std::string_view kOutgoing = "(Outgoing Line)";
// The extensions of this PBX's dialplan for the features that have one of their own.
constexpr std::string_view kRingGroupExten = "200";
constexpr std::string_view kQueueExten = "201";
constexpr std::string_view kConferenceExten = "300";

// `then` is the pause that follows the phase; a feature's last phase gives Pause::kNone.
Phase Make(std::string name, std::string events, Pause then) {
  return Phase{std::move(name), std::move(events), then};
}

}  // namespace

// A phone without caller ID of its own takes the number dialled.
void Feature::CalledLeg(std::string& out, Channel& callee, const Endpoint& to,
                        std::string_view dialled, const Channel& caller,
                        std::string_view application) {
  // What is set before Create is what the leg has on creation, so a phone without caller ID starts
  // as "<unknown>" and gets its number afterwards, told by a CallerId event of its own. The linked
  // ID comes from the caller and ties the leg to that call. In a ring group `dialled` is 200, not
  // the phone's own number.
  callee.exten = "s";
  callee.linkedid = caller.linkedid;
  if (!to.callerId) {
    callee.callerNum = "<unknown>";
    callee.callerName = "<unknown>";
  }
  Create(out, callee);
  callee.connectedNum = caller.callerNum;
  callee.connectedName = caller.callerName;
  const auto [number, name] = CalledId(to, dialled);
  callee.callerNum = number;
  callee.callerName = name;
  Exten(out, callee, dialled, application, kOutgoing);
  if (!to.callerId) CallerId(out, callee, number, name);
  ChannelEvent(out, "NewConnectedLine", callee);
}

// Counts on at each call, past the last phase too, so a finished feature keeps returning nothing:
// each step answers an index beyond its phases with nullopt.
std::optional<Phase> Feature::Next() {
  return step(next_++);
}

// Device takes changes to a phone's ringing and busy counts: here the callee gets (+1, 0) and the
// caller (0, +1). AnswerAndBridge later gives the callee (-1, +1) and HangUpBridged gives both (0,
// -1), so each change is taken back by the end of the call.
void Feature::DialPhone(std::string& out, Channel& caller, Channel& callee, const Endpoint& to,
                        std::string_view data) {
  caller.state = kStateRing;
  caller.exten = to.number;
  Create(out, caller);
  Exten(out, caller, "Dial", data);
  CalledLeg(out, callee, to, to.number, caller);
  Dial(out, "DialBegin", &caller, callee, "DialString", to.number);
  // Has to follow CalledLeg, which fills in the callee's number and name.
  Connected(out, caller, callee.callerNum, callee.callerName);
  State(out, callee, kStateRinging);
  Device(out, callee, +1, 0);
  Device(out, caller, 0, +1);
  Dial(out, "DialState", &caller, callee, "DialStatus", "RINGING");
}

// Expects a callee counted as ringing and a bridge fresh from NewBridge. The bridge is created
// before either channel enters, and the callee enters first.
void Feature::AnswerAndBridge(std::string& out, Bridge& bridge, Channel& caller, Channel& callee) {
  State(out, callee, kStateUp);
  Device(out, callee, -1, +1);
  Dial(out, "DialEnd", &caller, callee, "DialStatus", "ANSWER");
  // In a click-to-call the first phone is up before the second one answers, and its change to up
  // must not be told twice.
  if (caller.state != kStateUp) State(out, caller, kStateUp);
  BridgeCreate(out, bridge);
  Exten(out, callee, "", "AppDial", kOutgoing);
  Enter(out, bridge, callee);
  Enter(out, bridge, caller);
  // Media flows directly between the two phones once both are in.
  bridge.technology = "native_rtp";
}

// Both channels must be in the bridge and counted busy. They leave before the bridge is destroyed
// and are hung up after it. `request` adds a HangupRequest on the first channel, which ring group,
// queue and hold ask for, while originate, blind transfer and pickup do without.
void Feature::HangUpBridged(std::string& out, Bridge& bridge, Channel& first, Channel& second,
                            bool request) {
  if (request) ChannelEvent(out, "HangupRequest", first, {{"Cause", "16"}});
  Leave(out, bridge, first);
  ChannelEvent(out, "SoftHangupRequest", first, {{"Cause", "16"}});
  Leave(out, bridge, second);
  BridgeDestroy(out, bridge);
  Hangup(out, first);
  Device(out, first, 0, -1);
  Hangup(out, second);
  Device(out, second, 0, -1);
}

namespace {

using Phones = std::vector<Endpoint>;

// One phone dials several at once (a ring group's Dial(PJSIP/102&PJSIP/103), or a queue that
// rings all its members); the first of them answers and the others' legs are cancelled.
class RingAll final : public Feature {
 public:
  // phones[0] calls and the rest are rung, so members_[i] belongs to phones_[i + 1]. The channels
  // are held by reference and pointer from here on, so the ones Phone returns must stay where they
  // are in memory.
  RingAll(Switchboard& board, const Phones& phones, bool queue)
      : Feature(board), phones_(phones), queue_(queue), caller_(Phone(phones[0])) {
    for (std::size_t i = 1; i < phones.size(); ++i)
      members_.push_back(&Phone(phones[i]));
  }
  std::string_view Kind() const override { return queue_ ? "queue" : "ringgroup"; }

 protected:
  std::optional<Phase> step(int index) override {
    std::string out;
    switch (index) {
      case 0: {
        const std::string_view exten = queue_ ? kQueueExten : kRingGroupExten;
        caller_.state = kStateRing;
        caller_.exten = exten;
        Create(out, caller_);
        std::string data;
        // For 101, 102 and 103 this gives "PJSIP/102&PJSIP/103", and the ",15" is added below; a
        // queue passes its name instead.
        for (std::size_t i = 1; i < phones_.size(); ++i)
          data += fmt::format("{}PJSIP/{}", i > 1 ? "&" : "", phones_[i].number);
        Exten(out, caller_, queue_ ? "Queue" : "Dial",
              queue_ ? std::string("support") : data + ",15");
        // A loop of its own, because every leg is created before the first dial begins.
        for (std::size_t i = 0; i < members_.size(); ++i)
          CalledLeg(out, *members_[i], phones_[i + 1], exten, caller_,
                    queue_ ? "AppQueue" : "AppDial");
        // The PBX begins each dial, and reports each ringing, as the phones answer its INVITEs.
        for (std::size_t i = 0; i < members_.size(); ++i) {
          Channel& member = *members_[i];
          // A queue dials its member's interface; Dial names the endpoint.
          Dial(out, "DialBegin", &caller_, member, "DialString",
               queue_ ? fmt::format("PJSIP/{}", phones_[i + 1].number) : phones_[i + 1].number);
          // Each ringing report lags one phone behind. With 102 and 103 the order is DialBegin
          // 102, 102 ringing, DialBegin 103, DialState 102, 103 ringing, and DialState 103 after
          // the loop.
          if (i > 0) Dial(out, "DialState", &caller_, *members_[i - 1], "DialStatus", "RINGING");
          if (i == 1) Device(out, caller_, 0, +1);
          State(out, member, kStateRinging);
          Device(out, member, +1, 0);
        }
        // A queue may have a single member; the loop then never reaches i == 1, where the caller
        // is otherwise counted busy.
        if (members_.size() == 1) Device(out, caller_, 0, +1);
        Dial(out, "DialState", &caller_, *members_.back(), "DialStatus", "RINGING");
        return Make("ringing", std::move(out), Pause::kRing);
      }
      // The first member is the one that answers. The others end with CANCEL and are hung up
      // before the answer is reported, but their ringing is taken back only once the caller is up,
      // hence the second loop.
      case 1: {
        Channel& answering = *members_[0];
        State(out, answering, kStateUp);
        Device(out, answering, -1, +1);
        Connected(out, caller_, answering.callerNum, answering.callerName);
        for (std::size_t i = 1; i < members_.size(); ++i) {
          Dial(out, "DialEnd", &caller_, *members_[i], "DialStatus", "CANCEL");
          Hangup(out, *members_[i], "26");
        }
        Dial(out, "DialEnd", &caller_, answering, "DialStatus", "ANSWER");
        State(out, caller_, kStateUp);
        for (std::size_t i = 1; i < members_.size(); ++i)
          Device(out, *members_[i], -1, 0);
        bridge_ = NewBridge();
        BridgeCreate(out, bridge_);
        Exten(out, answering, "", answering.application, kOutgoing);
        Enter(out, bridge_, answering);
        Enter(out, bridge_, caller_);
        bridge_.technology = "native_rtp";
        return Make("answered", std::move(out), Pause::kTalk);
      }
      // Only the caller and the member that answered are left here; the cancelled legs were hung
      // up in the phase before.
      case 2:
        HangUpBridged(out, bridge_, caller_, *members_[0], true);
        return Make("ended", std::move(out), Pause::kNone);
      default:
        return std::nullopt;
    }
  }

 private:
  Phones phones_;
  bool queue_;
  Channel& caller_;
  std::vector<Channel*> members_;
  Bridge bridge_;
};

// Click-to-call: the PBX rings the first phone on its own (a dial with no calling channel), and
// once that phone answers, its channel dials the second.
class Originate final : public Feature {
 public:
  // to_ is a copy, since the second phone's endpoint is needed again in phase 1, long after the
  // constructor has returned.
  Originate(Switchboard& board, const Phones& phones)
      : Feature(board), to_(phones[1]), first_(Phone(phones[0])), second_(Phone(phones[1])) {}
  std::string_view Kind() const override { return "originate"; }

 protected:
  std::optional<Phase> step(int index) override {
    std::string out;
    switch (index) {
      case 0:
        first_.exten = "s";
        Create(out, first_);
        Exten(out, first_, "AppDial2", kOutgoing);
        // A null caller marks a dial that no channel started; the DialState and DialEnd of the
        // same dial pass null too, so that they match it.
        Dial(out, "DialBegin", nullptr, first_, "DialString", first_.device);
        State(out, first_, kStateRinging);
        Dial(out, "DialState", nullptr, first_, "DialStatus", "RINGING");
        Device(out, first_, +1, 0);
        return Make("ringing", std::move(out), Pause::kRing);
      case 1:
        State(out, first_, kStateUp);
        Dial(out, "DialEnd", nullptr, first_, "DialStatus", "ANSWER");
        // From here the first phone acts as an ordinary caller: its channel, already up, dials the
        // second, whose leg takes its linked ID.
        Exten(out, first_, to_.number, "Dial", fmt::format("PJSIP/{},15", to_.number));
        Device(out, first_, -1, +1);
        CalledLeg(out, second_, to_, to_.number, first_);
        Dial(out, "DialBegin", &first_, second_, "DialString", to_.number);
        Connected(out, first_, second_.callerNum, second_.callerName);
        State(out, second_, kStateRinging);
        Dial(out, "DialState", &first_, second_, "DialStatus", "RINGING");
        Device(out, second_, +1, 0);
        return Make("dialling", std::move(out), Pause::kRing);
      case 2:
        bridge_ = NewBridge();
        // first_ has been up since the phase before, so this writes no state change for it.
        AnswerAndBridge(out, bridge_, first_, second_);
        return Make("answered", std::move(out), Pause::kTalk);
      case 3:
        HangUpBridged(out, bridge_, first_, second_, false);
        return Make("ended", std::move(out), Pause::kNone);
      default:
        return std::nullopt;
    }
  }

 private:
  Endpoint to_;
  Channel& first_;
  Channel& second_;
  Bridge bridge_;
};

// An answered call from the first phone to the second, which the features below build on.
class TwoParty : public Feature {
 public:
  // dialData is what the first phone's Dial shows. Each feature passes its own, because the
  // attended transfer needs options that the others leave out.
  TwoParty(Switchboard& board, const Phones& phones, std::string dialData)
      : Feature(board),
        phones_(phones),
        dialData_(std::move(dialData)),
        a_(Phone(phones[0])),
        b_(Phone(phones[1])) {}

 protected:
  // Phase 0 of each class built on this one. It must run before Answered, which expects the second
  // phone's leg to exist and to ring.
  Phase Ringing() {
    std::string out;
    DialPhone(out, a_, b_, phones_[1], dialData_);
    return Make("ringing", std::move(out), Pause::kRing);
  }
  // The phase is returned by value so that a feature can still adjust it: the blind transfer
  // appends an event and hold changes the pause. Pickup does not use it, since there the second
  // phone never answers.
  Phase Answered() {
    std::string out;
    bridge_ = NewBridge();
    AnswerAndBridge(out, bridge_, a_, b_);
    return Make("answered", std::move(out), Pause::kTalk);
  }

  Phones phones_;
  std::string dialData_;
  Channel& a_;
  Channel& b_;
  Bridge bridge_;
};

// The second phone sends the first to the third without asking it (a blind transfer): the
// second leaves and hangs up, and the first phone's own channel dials the third.
class BlindTransfer final : public TwoParty {
 public:
  BlindTransfer(Switchboard& board, const Phones& phones)
      : TwoParty(board, phones, fmt::format("PJSIP/{},15", phones[1].number)),
        c_(Phone(phones[2])) {}
  std::string_view Kind() const override { return "blindxfer"; }

 protected:
  // The first phone's channel lives through all five phases, the second's ends in phase 2 and the
  // third's begins there. The first phone sits in bridge_ until phase 2 and in second_ from phase
  // 3 on.
  std::optional<Phase> step(int index) override {
    std::string out;
    const Endpoint& to = phones_[2];
    switch (index) {
      case 0:
        return Ringing();
      case 1: {
        // The transferring phone takes its media back once answered (the real PBX tells it, a
        // hold it never announced).
        Phase phase = Answered();
        ChannelEvent(phase.events, "Unhold", b_);
        return phase;
      }
      case 2: {
        // The transferee's channel goes to the new extension; the Newexten still names the old
        // dial, which the listing shows replaced once the new one runs.
        Exten(out, a_, to.number, "Dial", dialData_);
        Leave(out, bridge_, a_);
        {
          Block block;
          block.Add("Event", "BlindTransfer").Add("Privilege", "call,all").Add("Result", "Success");
          AddChannel(block, b_, "Transferer");
          AddChannel(block, a_, "Transferee");
          ++bridge_.channels;  // as the PBX counts it at the transfer: both still in
          AddBridge(block, bridge_);
          // Takes back the count raised for this one event: 2 after the answer, 1 once the first
          // phone left, 2 in the block, and 1 again, so that the second phone's leave starts from
          // the true number.
          --bridge_.channels;
          block.Add("IsExternal", "Yes").Add("Context", "internal").Add("Extension", to.number);
          std::move(block).AppendTo(out);
        }
        Leave(out, bridge_, b_);
        BridgeDestroy(out, bridge_);
        // The first phone is the caller of this leg, so the third phone gets the linked ID of the
        // call being transferred and sees the first phone, not the transferring one, as its
        // connected line.
        CalledLeg(out, c_, to, to.number, a_);
        Hangup(out, b_);
        Device(out, b_, 0, -1);
        // Set by hand and without an event of its own: the extension was already told above with
        // the old dial data, and events from here on show the dial to the third phone.
        a_.applicationData = fmt::format("PJSIP/{},15", to.number);
        Dial(out, "DialBegin", &a_, c_, "DialString", to.number);
        Connected(out, a_, c_.callerNum, c_.callerName);
        State(out, c_, kStateRinging);
        Device(out, c_, +1, 0);
        Dial(out, "DialState", &a_, c_, "DialStatus", "RINGING");
        return Make("transferred", std::move(out), Pause::kRing);
      }
      // The first phone has been up since phase 1, so only the third changes state. bridge_ was
      // destroyed in the transfer, so the two meet in a new bridge.
      case 3: {
        State(out, c_, kStateUp);
        Device(out, c_, -1, +1);
        Dial(out, "DialEnd", &a_, c_, "DialStatus", "ANSWER");
        second_ = NewBridge();
        BridgeCreate(out, second_);
        Exten(out, c_, "", "AppDial", kOutgoing);
        Enter(out, second_, c_);
        Enter(out, second_, a_);
        second_.technology = "native_rtp";
        return Make("transfer answered", std::move(out), Pause::kTalk);
      }
      case 4:
        HangUpBridged(out, second_, a_, c_, false);
        return Make("ended", std::move(out), Pause::kNone);
      default:
        return std::nullopt;
    }
  }

 private:
  Channel& c_;
  Bridge second_;
};

// The second phone consults the third over a Local channel while the first is on hold, then
// hangs up: the PBX merges the bridges and the first phone talks to the third through the Local
// channel's two halves.
class AttendedTransfer final : public TwoParty {
 public:
  // The "tT" are Dial's options that let the parties transfer the call; a_ calls, b_ transfers and
  // c_ is the target.
  AttendedTransfer(Switchboard& board, const Phones& phones)
      : TwoParty(board, phones, fmt::format("PJSIP/{},15,tT", phones[1].number)),
        c_(Phone(phones[2])) {}
  std::string_view Kind() const override { return "atxfer"; }

 protected:
  // After phase 1 bridge_ holds a_ and b_. After phase 2 bridge_ holds a_ alone and consult_ holds
  // `one` and b_. Phase 3 adds target_ with c_ and `two`. After phase 4 consult_ is gone and
  // bridge_ holds a_ and `one`, so the first phone reaches the third by way of a_, `one`, `two`,
  // c_. Phase 5 takes both remaining bridges down.
  std::optional<Phase> step(int index) override {
    std::string out;
    const Endpoint& to = phones_[2];
    if (index == 0) return Ringing();
    if (index == 1) return Answered();
    // The Local channel is created as the consultation begins.
    if (index == 2) std::tie(one_, two_) = Local(to.number);
    // The phases from here on use both halves through references, so without the pair the feature
    // ends instead.
    if (one_ == nullptr || two_ == nullptr) return std::nullopt;
    Channel& one = *one_;
    Channel& two = *two_;
    switch (index) {
      case 2: {
        // Replaces the native_rtp that AnswerAndBridge set: with the call on hold, media no longer
        // flows directly between the two phones.
        bridge_.technology = "simple_bridge";
        ChannelEvent(out, "Hold", b_);
        // Written directly and not through Device, so the first phone stays counted as busy; phase
        // 4 writes INUSE the same way when the hold ends.
        DeviceState(out, fmt::format("PJSIP/{}", a_.device), "ONHOLD");
        one.exten = to.number;
        // Set before Create, so that both halves belong to the original call from the moment they
        // exist.
        one.linkedid = b_.linkedid;
        two.linkedid = b_.linkedid;
        Create(out, one);
        two.exten = to.number;
        two.state = kStateRing;
        Create(out, two);
        consult_ = NewBridge();
        BridgeCreate(out, consult_);
        // Comes before CalledLeg below, which copies the caller ID of `two` to the third phone as
        // its connected line; that phone then sees who is consulting it.
        CallerId(out, two, b_.callerNum, b_.callerName);
        {
          Block block;
          block.Add("Event", "LocalBridge").Add("Privilege", "call,all");
          AddChannel(block, one, "LocalOne");
          AddChannel(block, two, "LocalTwo");
          block.Add("Context", "internal").Add("Exten", to.number).Add("LocalOptimization", "Yes");
          std::move(block).AppendTo(out);
        }
        Exten(out, two, "Dial", fmt::format("PJSIP/{},15", to.number));
        CalledLeg(out, c_, to, to.number, two);
        Connected(out, one, b_.callerNum, b_.callerName);
        Enter(out, consult_, one);
        Dial(out, "DialBegin", &two, c_, "DialString", to.number);
        Connected(out, two, c_.callerNum, c_.callerName);
        // The second phone has one channel for both calls, so it leaves the held call's bridge
        // before it enters the consultation.
        Leave(out, bridge_, b_);
        Enter(out, consult_, b_);
        CallerId(out, one, c_.callerNum, c_.callerName);
        Connected(out, b_, c_.callerNum, c_.callerName);
        State(out, c_, kStateRinging);
        Device(out, c_, +1, 0);
        State(out, one, kStateRinging);
        Dial(out, "DialState", &two, c_, "DialStatus", "RINGING");
        DeviceState(out, fmt::format("Local/{}@internal", to.number), "INUSE");
        Dial(out, "DialState", nullptr, one, "DialStatus", "RINGING");
        return Make("consulting", std::move(out), Pause::kRing);
      }
      // The answer travels back along the chain: first the third phone, then `two`, which dialled
      // it, then `one`, which the second phone is listening to. Only then do c_ and `two` get a
      // bridge of their own.
      case 3: {
        State(out, c_, kStateUp);
        Device(out, c_, -1, +1);
        Dial(out, "DialEnd", &two, c_, "DialStatus", "ANSWER");
        State(out, two, kStateUp);
        DeviceState(out, fmt::format("Local/{}@internal", to.number), "INUSE");
        State(out, one, kStateUp);
        Dial(out, "DialEnd", nullptr, one, "DialStatus", "ANSWER");
        DeviceState(out, fmt::format("Local/{}@internal", to.number), "INUSE");
        target_ = NewBridge();
        BridgeCreate(out, target_);
        Exten(out, c_, "", "AppDial", kOutgoing);
        Enter(out, target_, c_);
        Enter(out, target_, two);
        return Make("consulted", std::move(out), Pause::kTalk);
      }
      // The second phone steps out first, then `one` moves from the consultation into the first
      // phone's bridge. consult_ is destroyed only after the AttendedTransfer event has named it
      // and both its channels have left.
      case 4: {
        Leave(out, consult_, b_);
        DeviceState(out, fmt::format("PJSIP/{}", a_.device), "INUSE");
        {
          Block block;
          block.Add("Event", "BridgeMerge").Add("Privilege", "call,all");
          AddBridge(block, bridge_, "To");
          AddBridge(block, consult_, "From");
          std::move(block).AppendTo(out);
        }
        Leave(out, consult_, one);
        Enter(out, bridge_, one);
        Connected(out, one, a_.callerNum, a_.callerName);
        Connected(out, a_, c_.callerNum, c_.callerName);
        {
          Block block;
          block.Add("Event", "AttendedTransfer")
              .Add("Privilege", "call,all")
              .Add("Result", "Success");
          // One channel fills both transferer roles, because the second phone held the original
          // call and the consultation on the same channel.
          AddChannel(block, b_, "OrigTransferer");
          AddBridge(block, bridge_, "Orig");
          AddChannel(block, b_, "SecondTransferer");
          AddBridge(block, consult_, "Second");
          AddChannel(block, a_, "Transferee");
          block.Add("IsExternal", "No")
              .Add("DestType", "Bridge")
              .Add("DestBridgeUniqueid", bridge_.id);
          std::move(block).AppendTo(out);
        }
        Connected(out, c_, a_.callerNum, a_.callerName);
        BridgeDestroy(out, consult_);
        Hangup(out, b_);
        Device(out, b_, 0, -1);
        return Make("transferred", std::move(out), Pause::kTalk);
      }
      // Ends from the first phone's side towards the third's: bridge_ and `one`, then `two` and
      // target_, and last the two phones' channels. Each bridge is destroyed after both its
      // channels have left. The second phone has no part in this, having hung up in phase 4.
      case 5: {
        Leave(out, bridge_, a_);
        Leave(out, bridge_, one);
        BridgeDestroy(out, bridge_);
        ChannelEvent(out, "HangupRequest", two, {{"Cause", "16"}});
        Hangup(out, one);
        CallerId(out, two, a_.callerNum, a_.callerName);
        ChannelEvent(out, "SoftHangupRequest", a_, {{"Cause", "16"}});
        Leave(out, target_, two);
        ChannelEvent(out, "SoftHangupRequest", two, {{"Cause", "16"}});
        Hangup(out, two);
        Leave(out, target_, c_);
        BridgeDestroy(out, target_);
        DeviceState(out, fmt::format("Local/{}@internal", to.number), "NOT_INUSE");
        DeviceState(out, fmt::format("Local/{}@internal", to.number), "NOT_INUSE");
        Hangup(out, a_);
        Hangup(out, c_);
        Device(out, a_, 0, -1);
        Device(out, c_, 0, -1);
        return Make("ended", std::move(out), Pause::kNone);
      }
      default:
        return std::nullopt;
    }
  }

 private:
  Channel& c_;
  Channel* one_ = nullptr;
  Channel* two_ = nullptr;
  Bridge consult_;
  Bridge target_;
};

// The third phone picks up the call that rings the second (Pickup(102@internal)): its own
// channel, which dialled no one, takes the call over and the second's leg is cancelled.
class Pickup final : public TwoParty {
 public:
  Pickup(Switchboard& board, const Phones& phones)
      : TwoParty(board, phones, fmt::format("PJSIP/{},15", phones[1].number)),
        c_(Phone(phones[2])) {}
  std::string_view Kind() const override { return "pickup"; }

 protected:
  std::optional<Phase> step(int index) override {
    std::string out;
    // For phone 102 the pickup code is 8102.
    const std::string code = fmt::format("8{}", phones_[1].number);
    switch (index) {
      case 0:
        return Ringing();
      // The third phone's channel is created as a caller's, not through CalledLeg, so it is
      // counted busy at once with (0, +1) and has no ringing to take back.
      case 1: {
        c_.state = kStateRing;
        c_.exten = code;
        Create(out, c_);
        Exten(out, c_, "Pickup", fmt::format("{}@internal", phones_[1].number));
        Connected(out, c_, a_.callerNum, a_.callerName);
        State(out, c_, kStateUp);
        Device(out, c_, 0, +1);
        Exten(out, c_, phones_[1].number, "AppDial", kOutgoing);
        // The Exten call above named the second phone's number; this puts the channel back on the
        // pickup code for the events that follow.
        c_.exten = code;
        {
          Block block;
          block.Add("Event", "Pickup").Add("Privilege", "call,all");
          AddChannel(block, c_);
          AddChannel(block, b_, "Target");
          std::move(block).AppendTo(out);
        }
        ChannelEvent(out, "SoftHangupRequest", b_, {{"Cause", "16"}});
        Connected(out, a_, c_.callerNum, c_.callerName);
        // The dial began towards the second phone but ends as answered on the third, which had no
        // DialBegin of its own.
        Dial(out, "DialEnd", &a_, c_, "DialStatus", "ANSWER");
        State(out, a_, kStateUp);
        b_.exten = code;
        Hangup(out, b_, "26");
        // The second phone rang and never answered, so only its ringing is taken back; it was not
        // counted busy.
        Device(out, b_, -1, 0);
        bridge_ = NewBridge();
        BridgeCreate(out, bridge_);
        Exten(out, c_, "", "AppDial", kOutgoing);
        Enter(out, bridge_, c_);
        Enter(out, bridge_, a_);
        bridge_.technology = "native_rtp";
        // The picking channel joins the call it took over.
        c_.linkedid = a_.linkedid;
        return Make("picked up", std::move(out), Pause::kTalk);
      }
      case 2:
        HangUpBridged(out, bridge_, a_, c_, false);
        return Make("ended", std::move(out), Pause::kNone);
      default:
        return std::nullopt;
    }
  }

 private:
  Channel& c_;
};

// The first phone puts the second on hold and takes it back.
class Hold final : public TwoParty {
 public:
  Hold(Switchboard& board, const Phones& phones)
      : TwoParty(board, phones, fmt::format("PJSIP/{},15", phones[1].number)) {}
  std::string_view Kind() const override { return "hold"; }

 protected:
  std::optional<Phase> step(int index) override {
    std::string out;
    switch (index) {
      case 0:
        return Ringing();
      case 1: {
        Phase phase = Answered();
        // The talk time goes to the held phase that follows, so the pause here is the one used for
        // ringing.
        phase.then = Pause::kRing;
        return phase;
      }
      case 2:
        ChannelEvent(out, "Hold", a_, {{"MusicClass", "default"}});
        // The Hold event is on the channel of the phone that holds, while ONHOLD is told for the
        // device of the phone being held. The device counts are not touched, and the next phase
        // writes INUSE back.
        DeviceState(out, fmt::format("PJSIP/{}", b_.device), "ONHOLD");
        return Make("held", std::move(out), Pause::kTalk);
      case 3:
        ChannelEvent(out, "Unhold", a_);
        DeviceState(out, fmt::format("PJSIP/{}", b_.device), "INUSE");
        return Make("resumed", std::move(out), Pause::kRing);
      case 4:
        HangUpBridged(out, bridge_, a_, b_, true);
        return Make("ended", std::move(out), Pause::kNone);
      default:
        return std::nullopt;
    }
  }
};

// Each phone dials the conference extension and joins one mixing bridge (ConfBridge): no dial,
// no connected line.
class Conference final : public Feature {
 public:
  // The bridge gets its fields here but is announced only when the first phone joins. The tag
  // becomes the conference's name, so conferences running side by side need different tags to be
  // told apart.
  Conference(Switchboard& board, const Phones& phones, unsigned tag)
      : Feature(board), conference_(std::to_string(tag)) {
    for (const Endpoint& phone : phones)
      members_.push_back(&Phone(phone));
    bridge_ = NewBridge();
    bridge_.type = "base";
    bridge_.technology = "softmix";
    bridge_.creator = "ConfBridge";
    bridge_.name = conference_;
  }
  std::string_view Kind() const override { return "conference"; }

 protected:
  // One phase for each phone that joins and one in which all leave: with 3 phones, indexes 0 to 2
  // join, 3 ends the conference and 4 gives nothing. Only the last join is followed by the talk
  // pause.
  std::optional<Phase> step(int index) override {
    std::string out;
    const auto size = static_cast<int>(members_.size());
    if (index < size) {
      Channel& member = *members_[static_cast<std::size_t>(index)];
      member.state = kStateRing;
      member.exten = kConferenceExten;
      Create(out, member);
      Exten(out, member, "Answer", "");
      State(out, member, kStateUp);
      Device(out, member, 0, +1);
      Exten(out, member, "Set", "CONFBRIDGE(user,quiet)=yes");
      Exten(out, member, "ConfBridge", conference_);
      if (index == 0) {
        BridgeCreate(out, bridge_);
        DeviceState(out, fmt::format("confbridge:{}", conference_), "INUSE");
        ++bridge_.channels;  // the conference's own announcer
        conferenceEvent(out, "ConfbridgeStart", nullptr, {});
      }
      Enter(out, bridge_, member);
      conferenceEvent(out, "ConfbridgeJoin", &member, {{"Admin", "No"}, {"Muted", "No"}});
      return Make(fmt::format("joined {}", member.device), std::move(out),
                  index + 1 < size ? Pause::kRing : Pause::kTalk);
    }
    if (index > size) return std::nullopt;
    // Phones leave in the order they joined. For the last one the conference and its bridge end
    // before its channel is hung up.
    for (int i = 0; i < size; ++i) {
      Channel& member = *members_[static_cast<std::size_t>(i)];
      conferenceEvent(out, "ConfbridgeLeave", &member, {{"Admin", "No"}});
      Leave(out, bridge_, member);
      if (i + 1 == size) {
        DeviceState(out, fmt::format("confbridge:{}", conference_), "NOT_INUSE");
        conferenceEvent(out, "ConfbridgeEnd", nullptr, {});
        // The announcer counted at the start has no channel here and so never goes through Leave:
        // with 2 phones the count reaches 3, and two leaves bring it to 1.
        bridge_.channels = 0;
        BridgeDestroy(out, bridge_);
      }
      ChannelEvent(out, "SoftHangupRequest", member, {{"Cause", "16"}});
      Hangup(out, member);
      Device(out, member, 0, -1);
    }
    return Make("ended", std::move(out), Pause::kNone);
  }

 private:
  // `member` is null for the events about the conference as a whole, its start and end, which then
  // carry no channel fields.
  void conferenceEvent(std::string& out, std::string_view event, const Channel* member,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> extra) {
    Block block;
    block.Add("Event", event).Add("Privilege", "call,all").Add("Conference", conference_);
    AddBridge(block, bridge_);
    if (member != nullptr) AddChannel(block, *member);
    for (const auto& [key, value] : extra)
      block.Add(key, value);
    std::move(block).AppendTo(out);
  }

  std::string conference_;
  std::vector<Channel*> members_;
  Bridge bridge_;
};

}  // namespace

// The names have to stay in step with PhonesOf and MakeFeature. The list is built once and lasts
// until the program ends, so callers may keep the reference.
const std::vector<std::string_view>& FeatureKinds() {
  static const std::vector<std::string_view> kinds = {
      "ringgroup", "queue", "originate", "blindxfer", "atxfer", "pickup", "conference", "hold"};
  return kinds;
}

// The counts include the calling phone: the least ring group, 3, is one caller and two phones
// rung. An unknown kind gives nothing, which is how run tells a feature's name from an unknown
// command.
std::optional<PhoneCount> PhonesOf(std::string_view kind) {
  static const std::map<std::string_view, PhoneCount> counts = {
      {"ringgroup", {3, 16}}, {"queue", {2, 16}}, {"originate", {2, 2}},   {"blindxfer", {3, 3}},
      {"atxfer", {3, 3}},     {"pickup", {3, 3}}, {"conference", {2, 16}}, {"hold", {2, 2}}};
  const auto it = counts.find(kind);
  if (it == counts.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<Feature> MakeFeature(Switchboard& board, std::string_view kind,
                                     const std::vector<Endpoint>& phones, unsigned tag) {
  const auto count = PhonesOf(kind);
  // Checked before anything is built, because the constructors index phones[1] and phones[2]
  // without a check and rely on these minimums.
  if (!count || phones.size() < count->least || phones.size() > count->most) return nullptr;
  if (kind == "ringgroup" || kind == "queue")
    return std::make_unique<RingAll>(board, phones, kind == "queue");
  if (kind == "originate") return std::make_unique<Originate>(board, phones);
  if (kind == "blindxfer") return std::make_unique<BlindTransfer>(board, phones);
  if (kind == "atxfer") return std::make_unique<AttendedTransfer>(board, phones);
  if (kind == "pickup") return std::make_unique<Pickup>(board, phones);
  if (kind == "hold") return std::make_unique<Hold>(board, phones);
  // Only "conference" can get here, since PhonesOf turned unknown kinds away above. A kind added
  // there but not in this chain would run as a conference.
  return std::make_unique<Conference>(board, phones, tag);
}

}  // namespace telquist::pbxsim
