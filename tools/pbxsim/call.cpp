/*
 * Writes the AMI events of one simulated call between two endpoints, as text in a fixed order.
 * Dial, Answer and HangUp are to be called in that order: each changes the two channels step by
 * step and writes events in between, so an event is built from the fields as they stand at that
 * moment. Moving an assignment past an event can therefore change the output. The switchboard is
 * told of the channels in Dial and of their end in HangUp, or in the destructor when the call is
 * dropped earlier.
 */
#include "call.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace telquist::pbxsim {

namespace {

// The dial variables the dialplan clears on the caller's channel before it dials.
constexpr std::array<std::string_view, 11> kClearedDialVariables = {
    "DIALSTATUS",      "DIALEDPEERNUMBER", "DIALEDPEERNAME", "ANSWEREDTIME",
    "ANSWEREDTIME_MS", "DIALEDTIME",       "DIALEDTIME_MS",  "RINGTIME",
    "RINGTIME_MS",     "PROGRESSTIME",     "PROGRESSTIME_MS"};

// Fixed figures, used for both channels of every call.
constexpr std::string_view kQos =
    "ssrc=1439507239;themssrc=0;lp=0;rxjitter=0.000000;rxcount=0;txjitter=0.000000;txcount=0;"
    "rlp=0;rtt=0.000000;rxmes=0.000000;txmes=0.000000";
constexpr std::string_view kQosRtt =
    "     minrtt=000.000000;     maxrtt=000.000000;     avgrtt=000.000000;     "
    "stdevrtt=000.000000;";

}  // namespace

Call::Call(Switchboard& board, const Endpoint& caller, const Endpoint& callee)
    : board_(board), caller_(board.Open(caller)), callee_(board.Open(callee)) {
  // Ties the callee's channel to the caller's, whose uniqueid must exist by now.
  callee_.linkedid = caller_.uniqueid;
}

// HangUp clears both flags through close, so a finished call closes nothing twice; one dropped
// after Dial has its channels closed here.
Call::~Call() {
  if (callerOpen_) board_.Close(&caller_);
  if (calleeOpen_) board_.Close(&callee_);
}

void Call::channelEvent(std::string& out, std::string_view event, const Channel& channel,
                        std::string_view privilege) {
  Block block;
  block.Add("Event", event).Add("Privilege", privilege);
  AddChannel(block, channel);
  std::move(block).AppendTo(out);
}

void Call::varSet(std::string& out, const Channel& channel, std::string_view name,
                  std::string_view value) {
  Block block;
  block.Add("Event", "VarSet").Add("Privilege", "dialplan,all");
  AddChannel(block, channel);
  // Add and not AddIfSet: clearing a variable is a VarSet with an empty value, and its "Value"
  // line must still be written.
  block.Add("Variable", name).Add("Value", value);
  std::move(block).AppendTo(out);
}

// `ringing` and `busy` are steps passed on to the switchboard, and no event is written when it
// returns no state. Over a whole call the steps cancel out: the callee gets (+1, 0), (-1, +1) and
// (0, -1), the caller (0, +1) and (0, -1). A new step needs its counterpart.
void Call::deviceState(std::string& out, const Channel& channel, int ringing, int busy) {
  const auto state = board_.Adjust(channel.callerNum, ringing, busy);
  if (!state) return;
  Block()
      .Add("Event", "DeviceStateChange")
      .Add("Privilege", "call,all")
      .Add("Device", fmt::format("PJSIP/{}", channel.callerNum))
      .Add("State", *state)
      .AppendTo(out);
}

// Leaves the block open, so that a channel can be added for BridgeEnter and BridgeLeave. It reads
// `bridgeId_`, which Answer must have set; `channels` is the number in the bridge after the event.
Block Call::bridgeHeader(std::string_view event, int channels) {
  Block block;
  block.Add("Event", event)
      .Add("Privilege", "call,all")
      .Add("BridgeUniqueid", bridgeId_)
      .Add("BridgeType", "basic")
      .Add("BridgeTechnology", "simple_bridge")
      .Add("BridgeCreator", "<unknown>")
      .Add("BridgeName", "<unknown>")
      .Add("BridgeNumChannels", std::to_string(channels))
      .Add("BridgeVideoSourceMode", "none");
  return block;
}

// Tells the two apart by address, so `channel` must be the member itself: a copy would clear the
// callee's flag.
void Call::close(const Channel& channel) {
  board_.Close(&channel);
  (&channel == &caller_ ? callerOpen_ : calleeOpen_) = false;
}

std::string Call::Dial() {
  std::string out;
  // The Newexten below takes its last three lines from these fields: for callee "102" they are
  // "102", "Dial" and "PJSIP/102,15".
  caller_.state = kStateRing;
  caller_.exten = callee_.callerNum;
  caller_.application = "Dial";
  caller_.applicationData = fmt::format("PJSIP/{},15", callee_.callerNum);
  board_.Register(&caller_);
  // Set along with the registration, so that the destructor knows there is a channel to close.
  callerOpen_ = true;
  channelEvent(out, "Newchannel", caller_);
  varSet(out, caller_, "SIPDOMAIN", "127.0.0.1");
  {
    Block block;
    block.Add("Event", "Newexten").Add("Privilege", "dialplan,all");
    AddChannel(block, caller_);
    block.Add("Extension", caller_.exten)
        .Add("Application", caller_.application)
        .Add("AppData", caller_.applicationData);
    std::move(block).AppendTo(out);
  }
  for (const std::string_view name : kClearedDialVariables)
    varSet(out, caller_, name, "");

  // Before the dial the callee's channel sits at the "s" extension.
  callee_.exten = std::string(1, 's');
  board_.Register(&callee_);
  calleeOpen_ = true;
  channelEvent(out, "Newchannel", callee_);
  varSet(out, callee_, "DIALEDPEERNUMBER", callee_.callerNum);
  // Changed only after Newchannel, which still had to be written with the "s" extension. From here
  // the callee has its own number as extension and the caller as its connected line.
  callee_.exten = callee_.callerNum;
  callee_.connectedNum = caller_.callerNum;
  callee_.connectedName = caller_.callerName;
  callee_.application = "AppDial";
  callee_.applicationData = "(Outgoing Line)";
  {
    Block block;
    block.Add("Event", "Newexten").Add("Privilege", "dialplan,all");
    AddChannel(block, callee_);
    block.Add("Extension", callee_.exten)
        .Add("Application", callee_.application)
        .Add("AppData", callee_.applicationData);
    std::move(block).AppendTo(out);
  }
  channelEvent(out, "NewConnectedLine", callee_);

  // DialBegin is written on the caller's channel, the callee under the "Dest" prefix.
  {
    Block block;
    block.Add("Event", "DialBegin").Add("Privilege", "call,all");
    AddChannel(block, caller_);
    AddChannel(block, callee_, "Dest");
    block.Add("DialString", callee_.callerNum);
    std::move(block).AppendTo(out);
  }
  // The caller learns its connected line only after DialBegin, just before the event that
  // announces it.
  caller_.connectedNum = callee_.callerNum;
  caller_.connectedName = callee_.callerName;
  channelEvent(out, "NewConnectedLine", caller_);
  callee_.state = kStateRinging;
  channelEvent(out, "Newstate", callee_);
  // The caller's device turns busy only once the callee's rings.
  deviceState(out, callee_, +1, 0);
  deviceState(out, caller_, 0, +1);
  varSet(out, caller_, "RINGTIME", "0");
  varSet(out, caller_, "RINGTIME_MS", "3");
  {
    Block block;
    block.Add("Event", "DialState").Add("Privilege", "call,all");
    AddChannel(block, caller_);
    AddChannel(block, callee_, "Dest");
    block.Add("DialStatus", "RINGING");
    std::move(block).AppendTo(out);
  }
  return out;
}

std::string Call::Answer() {
  std::string out;
  callee_.state = kStateUp;
  channelEvent(out, "Newstate", callee_);
  varSet(out, caller_, "DIALSTATUS", "ANSWER");
  varSet(out, caller_, "DIALEDPEERNAME", callee_.name);
  varSet(out, caller_, "DIALEDPEERNUMBER", callee_.callerNum);
  // Emptied before DialEnd, so the callee has no extension from that event on.
  callee_.exten = "";
  {
    Block block;
    block.Add("Event", "DialEnd").Add("Privilege", "call,all");
    AddChannel(block, caller_);
    AddChannel(block, callee_, "Dest");
    block.Add("DialStatus", "ANSWER");
    std::move(block).AppendTo(out);
  }
  // The caller goes up after DialEnd, which is thus built with the callee up and the caller still
  // in kStateRing.
  caller_.state = kStateUp;
  channelEvent(out, "Newstate", caller_);
  // Both steps go in one call, so the device does not pass through a moment of neither ringing nor
  // busy.
  deviceState(out, callee_, -1, +1);

  // Needed before the first bridgeHeader. The channels themselves take the id in the loop below,
  // each just before its own BridgeEnter.
  bridgeId_ = board_.NewUuid();
  callId_ = board_.NewCallId();
  bridgeHeader("BridgeCreate", 0).AppendTo(out);
  {
    Block block;
    block.Add("Event", "Newexten").Add("Privilege", "dialplan,all");
    AddChannel(block, callee_);
    block.Add("Extension", "").Add("Application", "AppDial").Add("AppData", "(Outgoing Line)");
    std::move(block).AppendTo(out);
  }
  // The callee enters the bridge first.
  int inBridge = 0;
  // The count is raised before it is written: 1 for the callee, 2 for the caller.
  for (Channel* channel : {&callee_, &caller_}) {
    channel->bridgeId = bridgeId_;
    Block block = bridgeHeader("BridgeEnter", ++inBridge);
    AddChannel(block, *channel);
    std::move(block).AppendTo(out);
  }
  // Drawn once, ahead of the loop, because both rounds must repeat the same four values.
  const std::string callerCallId = board_.NewUuid();
  for (int i = 0; i < 2; ++i) {
    varSet(out, caller_, "BRIDGEPEER", callee_.name);
    varSet(out, caller_, "BRIDGEPVTCALLID", callerCallId);
    varSet(out, callee_, "BRIDGEPEER", caller_.name);
    varSet(out, callee_, "BRIDGEPVTCALLID", callId_);
  }
  return out;
}

std::string Call::HangUp() {
  std::string out;
  {
    // The caller is the side that hangs up: both hangup requests name its channel, and it leaves
    // the bridge first.
    Block block;
    block.Add("Event", "HangupRequest").Add("Privilege", "call,all");
    AddChannel(block, caller_);
    block.Add("Cause", "16");
    std::move(block).AppendTo(out);
  }
  // The callee's channel gets the same figures under the "BRIDGED" names here; those under its
  // plain names follow once it has left the bridge.
  varSet(out, caller_, "RTPAUDIOQOS", kQos);
  varSet(out, callee_, "RTPAUDIOQOSBRIDGED", kQos);
  varSet(out, caller_, "RTPAUDIOQOSRTT", kQosRtt);
  varSet(out, callee_, "RTPAUDIOQOSRTTBRIDGED", kQosRtt);
  for (Channel* channel : {&caller_, &callee_}) {
    varSet(out, *channel, "BRIDGEPEER", "");
    varSet(out, *channel, "BRIDGEPVTCALLID", "");
  }
  {
    Block block = bridgeHeader("BridgeLeave", 1);
    AddChannel(block, caller_);
    std::move(block).AppendTo(out);
  }
  // Cleared after BridgeLeave is written, so that event is still built with the id and the later
  // ones are not.
  caller_.bridgeId.clear();
  varSet(out, caller_, "DIALSTATUS", "ANSWER");
  {
    Block block;
    block.Add("Event", "SoftHangupRequest").Add("Privilege", "call,all");
    AddChannel(block, caller_);
    block.Add("Cause", "16");
    std::move(block).AppendTo(out);
  }
  // The caller is finished completely, with Hangup and device state, before the callee leaves the
  // bridge; that is why the callee's leaving sits inside the loop.
  for (Channel* channel : {&caller_, &callee_}) {
    if (channel == &callee_) {
      Block leave = bridgeHeader("BridgeLeave", 0);
      AddChannel(leave, callee_);
      std::move(leave).AppendTo(out);
      callee_.bridgeId.clear();
      // Uses the call's own `bridgeId_`, which outlasts the ids cleared on the channels.
      bridgeHeader("BridgeDestroy", 0).AppendTo(out);
      varSet(out, callee_, "RTPAUDIOQOS", kQos);
      varSet(out, callee_, "RTPAUDIOQOSRTT", kQosRtt);
    }
    Block block;
    block.Add("Event", "Hangup").Add("Privilege", "call,all");
    AddChannel(block, *channel);
    block.Add("Cause", "16").Add("Cause-txt", "Normal Clearing");
    std::move(block).AppendTo(out);
    // Follows the Hangup event. The channel is a member of this call, so deviceState can still
    // read its number after the switchboard has closed it.
    close(*channel);
    deviceState(out, *channel, 0, -1);
  }
  return out;
}

}  // namespace telquist::pbxsim
