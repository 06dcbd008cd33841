#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/channel.hpp"
#include "core/command_line_flag.hpp"
#include "core/config/keys.hpp"
#include "core/logger.hpp"
#include "core/running_components.hpp"

namespace telquist::core {

class Service;

// What every component of the service implements.
class Component {
 public:
  virtual ~Component() = default;

  // Called once, before any component starts; keeps what the component needs of the
  // configuration. An error refuses it; all refusals are reported together.
  virtual std::optional<Error> Configure(Service& service, const config::ConfigTree& config) = 0;
  // The keys of the configuration file the component reads: top-level keys with the keys below
  // them, from its records' declared fields. None: the component does not say, and its section
  // (the key of its ID) is not looked into. A key that no component reads is named at start.
  virtual std::optional<config::KeySchema> ConfigKeys() const { return std::nullopt; }
  // IDs of the components that must be ready before this one starts.
  virtual std::vector<std::string> DependsOn() const = 0;
  virtual std::vector<CommandLineFlag> Flags() const = 0;
  virtual std::string ID() const = 0;
  // The component's run, on a coroutine of its own. It signals `ready` once (close it or put one
  // item) or sends one error on `errors` instead; it runs until `stop` is closed; and it calls
  // running->Done() exactly once, last, whichever way it ends (a RunDone declared first does).
  virtual asio::awaitable<void> Initialize(std::shared_ptr<RunningComponents> running,
                                           SignalPtr ready, SignalPtr stop,
                                           ChannelPtr<Error> errors) = 0;
  virtual core::Logger Logger() const = 0;
};

using ComponentPtr = std::shared_ptr<Component>;

}  // namespace telquist::core
