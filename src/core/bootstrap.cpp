#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "core/cli.hpp"
#include "core/config/file.hpp"
#include "core/service_record.hpp"

namespace telquist::core {
namespace {

// USAGE, then OPTIONS with one flag per line, each line and the last empty one indented by three
// spaces; the column aligner lines the usage texts up.
std::string serviceHelp(std::string_view name, const std::vector<std::string>& flagLines) {
  std::string help = fmt::format("USAGE:\n   {} ", name);
  if (!flagLines.empty()) {
    help += "[options]\nOPTIONS:\n   ";
    for (const auto& line : flagLines) {
      help += line;
      help += "\n   ";
    }
  }
  help += '\n';
  return help;
}

}  // namespace

int service::Bootstrap(std::vector<std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the service
  std::signal(SIGHUP, SIG_IGN);   // never a reason to stop (see bootstrapInternal)

  CliApp app;
  app.name = name;
  app.version = version;
  app.flags = cliFlags;
  app.before = [this](const ParsedCommandLine& cli) { return configure(cli); };
  app.action = [this](const ParsedCommandLine&) {
    setupNotifier(ProcessEnvironment());
    return RunUntilDone(io, bootstrapInternal());
  };
  app.helpTemplate = serviceHelp;
  app.versionPrinter = [this](const ParsedCommandLine&) { versionPrinter(); };
  return RunCommandLine(app, args, CliStreams::Standard(), ProcessEnvironment());
}

std::optional<ExitStatusError> service::configure(const ParsedCommandLine& cli) {
  debugMode = cli.Bool("debug");
  // Exactly "console": any other text, an empty one too, means JSON lines.
  humanReadableLog = cli.Text("log-format") == "console";
  setupLogger();
  logger.Info("configuring service...");

  auto loaded = setupConfig(cli.Text("config-dir"));
  if (!loaded) return ExitStatusError(1, loaded.error());
  config = std::move(*loaded);
  logger.Info("read configuration successfully", LogField::String("from", config->FilePath()));
  warnUnknownKeys();

  // Every component gets its say, so that the operator sees all refusals at once.
  ErrorList refusals;
  for (const auto& [id, component] : components) {
    if (auto refusal = component->Configure(*this, *config)) refusals.Append(std::move(*refusal));
  }
  if (!refusals.Empty()) return ExitStatusError(1, refusals);
  return std::nullopt;
}

void service::warnUnknownKeys() {
  config::KeySchema schema;
  schema.record = true;
  for (const auto& [id, component] : components) {
    auto keys = component->ConfigKeys();
    if (!keys) {
      schema.keys[id].open = true;
      continue;
    }
    for (auto& [key, inside] : keys->keys)
      schema.keys.insert_or_assign(key, std::move(inside));
  }
  for (const auto& unknown : config::FindUnknownKeys(config->Values(), schema)) {
    const auto file = LogField::String("file", config->FilePath());
    const auto line = LogField::Int("line", unknown.line);
    if (unknown.meant.empty()) {
      logger.Warn("unknown configuration key", LogField::String("key", unknown.path), file, line);
    } else {
      logger.Warn("unknown configuration key", LogField::String("key", unknown.path),
                  LogField::String("did-you-mean", unknown.meant), file, line);
    }
  }
}

void service::setupNotifier(const notify::EnvLookup& env) {
  auto settings = notify::SettingsFrom(env, ::getpid());
  if (!settings) return;
  auto opened = notify::Notifier::Open(std::move(*settings));
  if (!opened) {
    // The manager will wait for a readiness that cannot come; say why.
    logger.Warn("cannot notify the service manager", LogField::Err(opened.error()));
    return;
  }
  notifier = std::move(*opened);
  notifier->OnFirstFailure([logger = logger](const Error& error) {
    logger.Warn("notifying the service manager failed", LogField::Err(error));
  });
}

void service::versionPrinter() {
  CliStreams::Standard().out(version + "\n");
}

std::expected<config::ConfigTree, Error> service::setupConfig(const std::string& configDir) {
  return config::FindConfig(configDir, name);
}

}  // namespace telquist::core
