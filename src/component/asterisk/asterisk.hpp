#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ami/client.hpp"
#include "base/error.hpp"
#include "base/event_map.hpp"
#include "component/asterisk/link_config.hpp"
#include "core/channel.hpp"
#include "core/component.hpp"
#include "core/config/tree.hpp"
#include "core/service.hpp"

namespace telquist::asterisk {

inline constexpr std::string_view kID = "asterisk";
// Room in the event stream between the AMI dispatcher and the processing loop.
inline constexpr std::size_t kEventStreamCapacity = 100;
// EndpointDetail gives up once the PBX has sent nothing of the endpoint walk for this long.
inline constexpr std::chrono::seconds kEndpointWalkIdle{3};
// Each attempt to reach the PBX; also the longest the phone-book check waits for the first one.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::int64_t kDefaultResyncInterval = 30;
// The largest self-check interval taken, as for the send interval.
inline constexpr std::int64_t kMaxResyncInterval = 1'000'000'000;
inline constexpr std::string_view kErrResyncInterval =
    "invalid asterisk.resync-interval in config file: want a whole number of seconds from 0 to "
    "1000000000";
// The key of the stream's "Connected" item that holds the number of its session.
inline constexpr std::string_view kSessionKey = "Session";

using AmiClient = std::shared_ptr<ami::Client>;

// The section "asterisk" of the configuration file.
struct asteriskConfig {
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Password;
  // Where Password is read from in its place: a path, or the name of a service credential.
  std::string PasswordFile;
  // Rebuild the statuses from the PBX's live channels after every login.
  bool Resync = true;
  // Seconds between two self-checks against the PBX's live channels; 0: none.
  std::int64_t ResyncInterval = kDefaultResyncInterval;
  // Report each device's availability (EV_PBX_DEVICE_AVAILABILITY).
  bool Availability = true;
  // The link's protection and watch (link_config.hpp).
  TlsConfig Tls;
  std::string Auth = std::string(kDefaultAuth);
  std::int64_t PingInterval = kDefaultPingInterval;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"host", &asteriskConfig::Host},
                      core::config::ConfigField{"port", &asteriskConfig::Port},
                      core::config::ConfigField{"username", &asteriskConfig::Username},
                      core::config::ConfigField{"password", &asteriskConfig::Password},
                      core::config::ConfigField{"password-file", &asteriskConfig::PasswordFile},
                      core::config::ConfigField{"resync", &asteriskConfig::Resync},
                      core::config::ConfigField{"resync-interval", &asteriskConfig::ResyncInterval},
                      core::config::ConfigField{"availability", &asteriskConfig::Availability},

                      core::config::ConfigField{"tls", &asteriskConfig::Tls},
                      core::config::ConfigField{"auth", &asteriskConfig::Auth},
                      core::config::ConfigField{"ping-interval", &asteriskConfig::PingInterval}};
  }
};

// The PBX's live channels: one CoreShowChannel event each, in the PBX's order, and the "#" of
// the response that opened the list (messages of the session numbered above it came after).
struct ChannelList {
  std::vector<core::EventMap> Channels;
  std::uint64_t AnsweredAt = 0;
};

// What the PBX component offers the rest of the service.
class PBX {
 public:
  virtual ~PBX() = default;

  // False only when the PBX answered that it has no such PJSIP endpoint; without an answer (no
  // session, no response in time) the endpoint is taken as known.
  virtual asio::awaitable<bool> CheckEndpoint(std::string phoneNumber) = 0;
  // The AMI client; none before the component runs.
  virtual AmiClient Client() const = 0;
  // The component's own configuration section.
  virtual const core::config::ConfigTree& Config() const = 0;
  // The event stream: the call and channel events the statuses come from; {"Event":
  // "Connected", "Session": N} where the events of the N-th login begin, after every event of
  // the sessions before; and the answers to CheckChannels in their place among the events. Every
  // call returns the same stream; `errors` is not used.
  virtual core::ChannelPtr<core::EventMap> Consume(core::ChannelPtr<core::Error> errors) = 0;
  // Asks the details of every PJSIP endpoint the PBX lists; collects nothing.
  virtual asio::awaitable<void> EndpointDetail() = 0;
  // The PBX's answer to CoreShowChannels, or the client's error.
  virtual asio::awaitable<std::expected<core::EventMap, core::Error>> ShowChannels() = 0;

  // Whether the statuses are rebuilt from LiveChannels after every login (`resync`).
  virtual bool Resync() const = 0;
  // The self-check's interval (`resync-interval`); zero when it is off, and without `resync`.
  virtual std::chrono::seconds ResyncInterval() const = 0;
  // The whole answer to CoreShowChannels on the session numbered `session` (0: whichever is up);
  // an error when that session is not up, when the PBX refuses, or when the list is not complete
  // within the action time-out.
  virtual asio::awaitable<std::expected<ChannelList, core::Error>> LiveChannels(
      std::uint64_t session) = 0;
  // Asks CoreShowChannels on the session numbered `session` with the ActionID `actionId`: its
  // CoreShowChannel events and its CoreShowChannelsComplete enter the event stream in their
  // place among the call events (an earlier CheckChannels' answer no longer does). Returns once
  // the answer is complete, or why there is none.
  virtual asio::awaitable<std::optional<core::Error>> CheckChannels(std::uint64_t session,
                                                                    std::string actionId) = 0;
  // Whether each device's availability is reported (`availability`): the events it is read from
  // enter the event stream, and EndpointList is asked after every login.
  virtual bool Availability() const { return false; }
  // The whole answer to PJSIPShowEndpoints on the session numbered `session`, as LiveChannels.
  virtual asio::awaitable<std::expected<std::vector<core::EventMap>, core::Error>> EndpointList(
      std::uint64_t session) {
    (void)session;
    co_return std::unexpected(core::Error("PJSIPShowEndpoints failed: not asked"));
  }
  // Returns once the client's first login attempt has ended, either way, or after `limit`.
  virtual asio::awaitable<void> FirstLoginAttempt(std::chrono::steady_clock::duration limit) = 0;
};

using PBXPtr = std::shared_ptr<PBX>;

// A new PBX component with its event stream, made on `executor` (the service's one thread).
core::ComponentPtr Create(asio::any_io_executor executor);

// The PBX component of `service`; the service's error, unchanged, when it has none.
std::expected<PBXPtr, core::Error> Get(core::Service& service);

}  // namespace telquist::asterisk
