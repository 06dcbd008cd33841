/*
 * Keeps the channels of one call and turns each step of it into event text. A step first updates
 * the channel or bridge, then appends the event, so the event shows the new state. Phone or Local
 * makes a channel, Create lists it on the switchboard, the steps in between change it, and Hangup
 * takes it off again. The scene owns the channels while the switchboard holds their addresses, so
 * both have to agree on how long a channel lives.
 */
#include "scene.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace telquist::pbxsim {

namespace {

// Compares addresses, not contents: two channels with equal fields are still different channels.
bool Listed(const Switchboard& board, const Channel& channel) {
  const auto& listed = board.Channels();
  return std::find(listed.begin(), listed.end(), &channel) != listed.end();
}

}  // namespace

// Without this the switchboard would keep pointers to channels that are about to be freed. Close
// is also called for channels that Hangup already closed or Create never listed, so it has to
// accept those.
Scene::~Scene() {
  for (const Channel& channel : channels_)
    board_.Close(&channel);
}

// uniqueid stays empty here, which is how Create knows that the channel still needs its name.
Channel& Scene::Phone(const Endpoint& endpoint) {
  Channel& channel = channels_.emplace_back();
  channel.device = endpoint.number;
  channel.callerNum = endpoint.number;
  channel.callerName = endpoint.name;
  return channel;
}

// The halves are moved into the list before their addresses are taken; those then hold until the
// scene ends.
std::pair<Channel*, Channel*> Scene::Local(std::string_view exten) {
  auto [one, two] = board_.OpenLocal(exten);
  Channel& first = channels_.emplace_back(std::move(one));
  Channel& second = channels_.emplace_back(std::move(two));
  return {&first, &second};
}

Bridge Scene::NewBridge() {
  Bridge bridge;
  bridge.id = board_.NewUuid();
  return bridge;
}

// With 101 named Alice and 600 dialled, the result is 101 and Alice if the endpoint has its caller
// ID set, otherwise 600 and <unknown>.
std::pair<std::string, std::string> Scene::CalledId(const Endpoint& endpoint,
                                                    std::string_view dialled) {
  if (endpoint.callerId) return {endpoint.number, endpoint.name};
  return {std::string(dialled), "<unknown>"};
}

void Scene::AddBridge(Block& block, const Bridge& bridge, std::string_view prefix) {
  const auto key = [&](std::string_view name) { return fmt::format("{}{}", prefix, name); };
  block.Add(key("BridgeUniqueid"), bridge.id)
      .Add(key("BridgeType"), bridge.type)
      .Add(key("BridgeTechnology"), bridge.technology)
      .Add(key("BridgeCreator"), bridge.creator)
      .Add(key("BridgeName"), bridge.name)
      .Add(key("BridgeNumChannels"), std::to_string(bridge.channels))
      .Add(key("BridgeVideoSourceMode"), "none");
}

void Scene::ChannelEvent(
    std::string& out, std::string_view event, const Channel& channel,
    std::initializer_list<std::pair<std::string_view, std::string_view>> extra) {
  Block block;
  block.Add("Event", event).Add("Privilege", "call,all");
  AddChannel(block, channel);
  for (const auto& [key, value] : extra)
    block.Add(key, value);
  std::move(block).AppendTo(out);
}

// A channel that already has a uniqueid keeps its name, and one already listed is not listed
// twice. Stamping comes first so that the channel is never listed unnamed.
void Scene::Create(std::string& out, Channel& channel) {
  if (channel.uniqueid.empty()) board_.Stamp(channel, fmt::format("PJSIP/{}", channel.device));
  if (!Listed(board_, channel)) board_.Register(&channel);
  ChannelEvent(out, "Newchannel", channel);
}

void Scene::Exten(std::string& out, Channel& channel, std::string_view exten,
                  std::string_view application, std::string_view data) {
  channel.exten = exten;
  Exten(out, channel, application, data);
}

void Scene::Exten(std::string& out, Channel& channel, std::string_view application,
                  std::string_view data) {
  channel.application = application;
  channel.applicationData = data;
  Block block;
  block.Add("Event", "Newexten").Add("Privilege", "dialplan,all");
  AddChannel(block, channel);
  block.Add("Extension", channel.exten).Add("Application", application).Add("AppData", data);
  std::move(block).AppendTo(out);
}

void Scene::State(std::string& out, Channel& channel, int state) {
  channel.state = state;
  ChannelEvent(out, "Newstate", channel);
}

void Scene::Connected(std::string& out, Channel& channel, std::string_view number,
                      std::string_view name) {
  channel.connectedNum = number;
  channel.connectedName = name;
  ChannelEvent(out, "NewConnectedLine", channel);
}

void Scene::CallerId(std::string& out, Channel& channel, std::string_view number,
                     std::string_view name) {
  channel.callerNum = number;
  channel.callerName = name;
  ChannelEvent(out, "NewCallerid", channel,
               {{"CID-CallingPres", "0 (Presentation Allowed, Not Screened)"}});
}

// The caller's headers carry no prefix and the called channel's start with Dest, so the two sets
// can share one block. Neither channel is changed.
void Scene::Dial(std::string& out, std::string_view event, const Channel* caller,
                 const Channel& callee, std::string_view key, std::string_view value) {
  Block block;
  block.Add("Event", event).Add("Privilege", "call,all");
  if (caller != nullptr) AddChannel(block, *caller);
  AddChannel(block, callee, "Dest");
  block.Add(key, value);
  std::move(block).AppendTo(out);
}

void Scene::BridgeCreate(std::string& out, Bridge& bridge) {
  Block block;
  block.Add("Event", "BridgeCreate").Add("Privilege", "call,all");
  AddBridge(block, bridge);
  std::move(block).AppendTo(out);
}

// Counted before the event is written: the first channel to enter reports 1, the second 2. The
// same Bridge object has to be used throughout, or the count starts afresh.
void Scene::Enter(std::string& out, Bridge& bridge, Channel& channel) {
  ++bridge.channels;
  channel.bridgeId = bridge.id;
  Block block;
  block.Add("Event", "BridgeEnter").Add("Privilege", "call,all");
  AddBridge(block, bridge);
  AddChannel(block, channel);
  std::move(block).AppendTo(out);
}

// The count excludes the leaving channel, and its bridgeId is already cleared in the event.
void Scene::Leave(std::string& out, Bridge& bridge, Channel& channel) {
  --bridge.channels;
  channel.bridgeId.clear();
  Block block;
  block.Add("Event", "BridgeLeave").Add("Privilege", "call,all");
  AddBridge(block, bridge);
  AddChannel(block, channel);
  std::move(block).AppendTo(out);
}

void Scene::BridgeDestroy(std::string& out, Bridge& bridge) {
  Block block;
  block.Add("Event", "BridgeDestroy").Add("Privilege", "call,all");
  AddBridge(block, bridge);
  std::move(block).AppendTo(out);
}

// The event is written before the channel leaves the switchboard. The Channel object itself stays
// in the scene, so references to it remain valid after the hangup.
void Scene::Hangup(std::string& out, Channel& channel, std::string_view cause) {
  ChannelEvent(
      out, "Hangup", channel,
      {{"Cause", cause}, {"Cause-txt", cause == "26" ? "Answered elsewhere" : "Normal Clearing"}});
  board_.Close(&channel);
}

// The counts are changes, not totals: -1 and 1 in one call turn a ringing phone busy with at most
// one event. Channels without a device are skipped.
void Scene::Device(std::string& out, const Channel& channel, int ringing, int busy) {
  if (channel.device.empty()) return;
  if (const auto state = board_.Adjust(channel.device, ringing, busy)) {
    DeviceState(out, fmt::format("PJSIP/{}", channel.device), *state);
  }
}

void Scene::DeviceState(std::string& out, std::string_view device, std::string_view state) {
  Block()
      .Add("Event", "DeviceStateChange")
      .Add("Privilege", "call,all")
      .Add("Device", device)
      .Add("State", state)
      .AppendTo(out);
}

}  // namespace telquist::pbxsim
