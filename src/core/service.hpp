#pragma once

#include <asio/io_context.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/component.hpp"
#include "core/logger.hpp"

namespace telquist::notify {
class Notifier;
}

namespace telquist::core {

// What the service object offers to the program entry and to the components.
class Service {
 public:
  virtual ~Service() = default;

  // Registers a component; `extraDeps` add to its own DependsOn().
  virtual std::optional<Error> AddComponent(ComponentPtr component,
                                            std::vector<std::string> extraDeps = {}) = 0;
  // Parses the command line (args[0] is the program path), configures, runs until stopped.
  // Returns the process exit status.
  virtual int Bootstrap(std::vector<std::string> args) = 0;
  virtual std::expected<ComponentPtr, Error> Component(std::string_view id) = 0;
  virtual bool DebugMode() const = 0;
  virtual ComponentPtr Handler() = 0;
  // None (a disabled logger) before the configuration step.
  virtual core::Logger Logger() const = 0;
  virtual const std::string& Name() const = 0;
  // Closes the stop signal once and flushes the log.
  virtual void Shutdown() = 0;
  virtual const std::string& Version() const = 0;
  // The service manager's notifier; none unless the manager asked for notifications.
  virtual std::shared_ptr<notify::Notifier> Notifier() const { return nullptr; }
};

using ServicePtr = std::shared_ptr<Service>;

// Makes the service: its flags, its registry with `handler` added, its help and version printer.
// Every task of the service runs on `io`, on the thread that calls Bootstrap.
std::expected<ServicePtr, Error> Create(std::string name, std::string version, ComponentPtr handler,
                                        asio::io_context& io);

}  // namespace telquist::core
