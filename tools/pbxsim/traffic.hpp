#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server.hpp"
#include "switchboard.hpp"

namespace telquist::pbxsim {

struct TrafficPlan {
  std::uint64_t calls = 0;
  double rate = 0;  // calls started per second; 0: each call once the one before has ended
  std::chrono::milliseconds ringTime{0};
  std::chrono::milliseconds talkTime{0};
  std::vector<std::string> replay;  // recorded events to send instead of calls
  bool waitForStart = false;        // begin on Start rather than at the first login
  // Told the caller's Uniqueid once a call's DialBegin is queued for every client, and the time
  // its write began.
  std::function<void(const std::string& uniqueid, std::chrono::steady_clock::time_point at)> dialed;
  // Calls start at exponential gaps of mean 1/rate (a fixed seed: every run the same) instead of
  // every 1/rate. With fixed ring and talk times, fixed gaps line every call's dial up with the
  // answer and hang-up of the calls before it.
  bool poisson = false;
  // The planned calls draw among plain calls and every feature (FeatureKinds), with phones drawn
  // at random, the same every run.
  bool features = false;
  // While the calls run, a phone's contact is lost and comes back now and then.
  bool flaps = false;
};

// The call traffic of the simulated PBX, written to every logged-in client.
class Traffic {
 public:
  Traffic(const asio::any_io_executor& executor, Server& server, Switchboard& board,
          TrafficPlan plan);

  // One answered call from `caller` to `callee`, now: dial, ring, answer, talk, hang up. Says
  // "call N A -> B dialed: U1 U2" (the Uniqueid of each side), "call N A -> B answered" and
  // "call N A -> B ended"; a call that a restart tore down says no more.
  // `talk` holds the answered call open that long instead of the plan's talk time.
  asio::awaitable<void> PlaceCall(Endpoint caller, Endpoint callee,
                                  std::optional<std::chrono::milliseconds> talk = std::nullopt);
  // The feature `kind` (FeatureKinds) among `phones`, now, phase by phase, with the plan's ring
  // and talk times between phases (`talk` instead of the talk time once the call is answered).
  // Says "feature N KIND NUMBERS PHASE" after each phase is written. `stepped`: each pause lasts
  // until Step instead.
  asio::awaitable<void> PlaceFeature(std::string kind, std::vector<Endpoint> phones,
                                     std::optional<std::chrono::milliseconds> talk = std::nullopt,
                                     bool stepped = false);
  // Ends the pause of every stepped feature.
  void Step();
  // Holds every call and feature where it is, and the start of new ones, until Resume: a quiet
  // moment whose channels stay as they are. Says "paused".
  void Pause();
  void Resume();
  // As a PBX restart looks on AMI: every call is torn down without an event, every session
  // gets the Shutdown event and is ended, and connections are refused for `down`.
  asio::awaitable<void> Restart(std::chrono::milliseconds down);
  // Once a client has logged in (and Start was called, when the plan says so): the planned
  // calls, the n-th from endpoint n to endpoint n + 1 (round the list), or the recorded events.
  // Returns when all are written.
  asio::awaitable<void> Run();
  void Start();

 private:
  asio::awaitable<void> calls();
  // Until the calls are over: every 2 to 6 s a reachable phone's contact is lost, in a call or
  // not, and comes back 1 to 3 s later.
  asio::awaitable<void> flaps();
  // Waits `duration`; false when a restart came meanwhile (or before).
  asio::awaitable<bool> hold(std::chrono::steady_clock::duration duration,
                             std::uint64_t generation);
  asio::awaitable<void> replay();
  // Waits until Step; false when a restart came meanwhile (or before).
  asio::awaitable<bool> awaitStep(std::uint64_t generation);
  // Returns once the traffic is not paused (at once when it is not).
  asio::awaitable<void> unpaused();

  Server& server_;
  Switchboard& board_;
  TrafficPlan plan_;
  std::uint64_t placed_ = 0;
  asio::steady_timer start_;
  bool started_ = false;
  std::uint64_t generation_ = 0;  // moved on by each restart
  std::set<asio::steady_timer*> holds_;
  std::set<asio::steady_timer*> steps_;
  bool paused_ = false;
  bool callsOver_ = false;
  asio::steady_timer resumed_;
};

}  // namespace telquist::pbxsim
