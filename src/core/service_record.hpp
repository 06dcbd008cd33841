#pragma once

// The service object behind the Service contract. Only the core and its tests include this
// header; everything else holds a ServicePtr.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/channel.hpp"
#include "core/command_line_flag.hpp"
#include "core/component.hpp"
#include "core/config/tree.hpp"
#include "core/logger.hpp"
#include "core/notify/notifier.hpp"
#include "core/service.hpp"

namespace telquist::core {

class ParsedCommandLine;

// Logged for each SIGHUP once the service runs; the signal changes nothing.
inline constexpr std::string_view kHangupIgnored =
    "SIGHUP ignored: the configuration is read at start only; restart the service to apply it";

// The service's record: the registry, the settings chosen on the command line, the stop signal.
// Everything runs on the thread of `io`, so the registry and the stop signal need no locks: no
// member function gives up the thread halfway through its work on them. `io` outlives the record.
class service final : public Service {
 public:
  // Makes the record with the service's own three flags and an open stop signal.
  service(std::string name, std::string version, asio::io_context& io);

  std::optional<Error> AddComponent(ComponentPtr component,
                                    std::vector<std::string> extraDeps = {}) override;
  int Bootstrap(std::vector<std::string> args) override;
  std::expected<ComponentPtr, Error> Component(std::string_view id) override;
  bool DebugMode() const override { return debugMode; }
  ComponentPtr Handler() override;
  core::Logger Logger() const override { return logger; }
  const std::string& Name() const override { return name; }
  void Shutdown() override;
  const std::string& Version() const override { return version; }
  std::shared_ptr<notify::Notifier> Notifier() const override { return notifier; }

  // The configuration step: debug mode, log format, logger, configuration file, and every
  // component's Configure. Errors carry exit status 1.
  std::optional<ExitStatusError> configure(const ParsedCommandLine& cli);
  // Warns of every key of `config` that no component reads, with the key meant where one is close.
  void warnUnknownKeys();
  // Writes the version and a line end on standard output.
  void versionPrinter();
  // Finds and reads the configuration file.
  std::expected<config::ConfigTree, Error> setupConfig(const std::string& configDir);
  // Builds `logger` from `debugMode`, `humanReadableLog` and `name`.
  void setupLogger();
  // Opens `notifier` when the service manager gave a notification socket in `env`.
  void setupNotifier(const notify::EnvLookup& env);
  // The start order: each component after those it depends on. Consumes `componentsDeps`.
  std::expected<std::vector<std::string>, ExitStatusError> computeBootstrapSequence();
  // Starts the components in order, runs until a signal or a component's error, stops them all
  // and waits for their runs. Run it with RunUntilDone. A component's error after start-up still
  // ends in an orderly stop, and is then returned so that the process ends with status 1.
  asio::awaitable<std::optional<ExitStatusError>> bootstrapInternal();

  // Options for the next setupLogger (tests capture the lines and fix the clock).
  LoggerOptions loggerOptions;

  std::string name;
  std::vector<CommandLineFlag> cliFlags;
  std::optional<config::ConfigTree> config;
  std::map<std::string, ComponentPtr, std::less<>> components;
  std::map<std::string, std::set<std::string>, std::less<>> componentsDeps;
  // No componentsLock: AddComponent and Component never suspend, and there is one thread.
  bool debugMode = false;
  bool humanReadableLog = false;
  std::string version;
  core::Logger logger;
  // No shutdownLock: Shutdown never suspends, and there is one thread.
  SignalPtr shutdownCh;
  bool shutdown = false;

  asio::io_context& io;
  // SIGINT and SIGTERM, taken from "service bootstrap completed" until the record goes away, so
  // that a second signal during the stop changes nothing.
  std::unique_ptr<asio::signal_set> signals;
  // Set only when the service manager asked for notifications (tests set it themselves).
  std::shared_ptr<notify::Notifier> notifier;
};

// Runs `task` on `io` until it has finished, then stops `io`. Tasks that are still blocked at
// that moment (a sender that nobody will take from, an inner task of a component) are abandoned
// where they stand and freed with `io`; they never hold the process. An exception that escapes
// `task` comes back as status 1 with its text. Call it from the thread that owns `io`, while `io`
// is not running.
//
//   int service::Bootstrap(...) { ...; if (auto failure = RunUntilDone(io, bootstrapInternal()))
//   ...
std::optional<ExitStatusError> RunUntilDone(asio::io_context& io,
                                            asio::awaitable<std::optional<ExitStatusError>> task);

}  // namespace telquist::core
