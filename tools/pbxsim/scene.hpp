#pragma once

#include <initializer_list>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "block.hpp"
#include "switchboard.hpp"

namespace telquist::pbxsim {

// A bridge as the PBX describes it in its bridge events.
struct Bridge {
  std::string id;
  std::string type = "basic";
  std::string technology = "simple_bridge";
  std::string creator = "<unknown>";
  std::string name = "<unknown>";
  int channels = 0;
};

// The channels of one call scenario and the events that tell what happens to them, each event in
// the shape the PBX writes it (the same headers in the same order, on the same channel). Every
// step appends its event to `out` and moves the channel and the switchboard on, so that a channel
// listing asked in between shows what the PBX would show. Channels still listed when the scene is
// destroyed (a PBX restart cut it short) leave the switchboard without events.
class Scene {
 public:
  explicit Scene(Switchboard& board) : board_(board) {}
  virtual ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

 protected:
  // A new channel of a phone, named and listed from Create on.
  Channel& Phone(const Endpoint& endpoint);
  // The two halves of a new Local channel to `exten`, named now, listed from Create on.
  std::pair<Channel*, Channel*> Local(std::string_view exten);
  Bridge NewBridge();

  // Newchannel: the channel is listed from now on.
  void Create(std::string& out, Channel& channel);
  // Newexten: the channel runs `application` at `exten`.
  void Exten(std::string& out, Channel& channel, std::string_view exten,
             std::string_view application, std::string_view data);
  // Newexten with the extension the channel has, as the PBX writes it when an application ends.
  void Exten(std::string& out, Channel& channel, std::string_view application,
             std::string_view data);
  void State(std::string& out, Channel& channel, int state);
  void Connected(std::string& out, Channel& channel, std::string_view number,
                 std::string_view name);
  void CallerId(std::string& out, Channel& channel, std::string_view number, std::string_view name);
  // DialBegin, DialState and DialEnd on the dialling channel; `caller` null for a dial that the
  // PBX itself makes (an originated call's first leg), which names only the called channel.
  void Dial(std::string& out, std::string_view event, const Channel* caller, const Channel& callee,
            std::string_view key, std::string_view value);
  void BridgeCreate(std::string& out, Bridge& bridge);
  void Enter(std::string& out, Bridge& bridge, Channel& channel);
  void Leave(std::string& out, Bridge& bridge, Channel& channel);
  void BridgeDestroy(std::string& out, Bridge& bridge);
  // Hangup: the channel is no longer listed.
  void Hangup(std::string& out, Channel& channel, std::string_view cause = "16");
  // Any other event about one channel, with `extra` headers after the channel's own.
  void ChannelEvent(
      std::string& out, std::string_view event, const Channel& channel,
      std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {});
  // Moves the device's ringing and busy counts, with a DeviceStateChange when its state changes.
  void Device(std::string& out, const Channel& channel, int ringing, int busy);
  void DeviceState(std::string& out, std::string_view device, std::string_view state);
  static void AddBridge(Block& block, const Bridge& bridge, std::string_view prefix = {});
  // The caller ID that a phone's called leg gets: its own, or without one, the number dialled.
  static std::pair<std::string, std::string> CalledId(const Endpoint& endpoint,
                                                      std::string_view dialled);

  Switchboard& board_;

 private:
  std::list<Channel> channels_;  // stable addresses: the switchboard lists pointers
};

}  // namespace telquist::pbxsim
