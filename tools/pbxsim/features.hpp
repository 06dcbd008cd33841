#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scene.hpp"

namespace telquist::pbxsim {

// What comes between one phase of a feature and the next: nothing, a phone ringing, or talk.
enum class Pause { kNone, kRing, kTalk };

struct Phase {
  std::string name;    // "ringing", "answered", ...: what the simulator says once it is written
  std::string events;  // the AMI events, as bytes
  Pause then = Pause::kNone;
};

// A PBX feature told in the events of the real PBX, phase by phase: each phase's events move the
// switchboard's channels, so that a channel listing between two phases is what the PBX would
// list. The last phase hangs every channel up.
class Feature : protected Scene {
 public:
  using Scene::Scene;
  ~Feature() override = default;

  // The next phase's events; false once the feature is over.
  std::optional<Phase> Next();
  virtual std::string_view Kind() const = 0;

 protected:
  virtual std::optional<Phase> step(int index) = 0;

  // The leg of a phone that a dial rings: created at "s", then at the dialled extension, told
  // whom it is connected to.
  void CalledLeg(std::string& out, Channel& callee, const Endpoint& to, std::string_view dialled,
                 const Channel& caller, std::string_view application = "AppDial");
  // Shared pieces. A phone's call to another: the caller's channel runs Dial, the callee's rings.
  void DialPhone(std::string& out, Channel& caller, Channel& callee, const Endpoint& to,
                 std::string_view data);
  // The called phone answers and both enter a new basic bridge, the callee first.
  void AnswerAndBridge(std::string& out, Bridge& bridge, Channel& caller, Channel& callee);
  // `first` hangs up a two-party call; the other channel ends with it.
  void HangUpBridged(std::string& out, Bridge& bridge, Channel& first, Channel& second,
                     bool request);

 private:
  int next_ = 0;
};

// The commands' names of the features ("ringgroup", "queue", ...), in the order the random
// traffic draws them.
const std::vector<std::string_view>& FeatureKinds();

// The fewest and the most phones each feature takes.
struct PhoneCount {
  std::size_t least;
  std::size_t most;
};
std::optional<PhoneCount> PhonesOf(std::string_view kind);

// The feature `kind` among `phones` (the first one calls, or for a conference joins first), or
// null for an unknown kind or a wrong number of phones. `tag` numbers conferences apart.
std::unique_ptr<Feature> MakeFeature(Switchboard& board, std::string_view kind,
                                     const std::vector<Endpoint>& phones, unsigned tag);

}  // namespace telquist::pbxsim
