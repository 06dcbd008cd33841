/*
 * Builds the service record and keeps its registry of components. Create makes the record, whose
 * constructor sets up the service's own flags, then registers the handler through AddComponent,
 * which collects a component's flags, its dependencies and the component itself under its ID.
 * Component and Handler look entries up again. setupLogger turns the debug and log format settings
 * into the logger, and Shutdown closes the stop channel and flushes that logger.
 */
#include <fmt/core.h>

#include <cctype>

#include "core/service_record.hpp"

namespace telquist::core {
namespace {

// Any text but "console" means JSON lines; the help names the one other than the default.
constexpr const char* kLogFormatUsage =
    "set log `FORMAT`: console, or json for one JSON object per line";

// "telquist" -> "KELVOR_TELQUIST_<suffix>"; "my-svc" -> "KELVOR_MY_SVC_<suffix>".
std::string envName(std::string_view serviceName, std::string_view suffix) {
  std::string out = "KELVOR_";
  for (const char c : serviceName) {
    // std::toupper is defined only for values an unsigned char can hold (and EOF), so a negative
    // char must be converted first.
    out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  out.push_back('_');
  out.append(suffix);
  return out;
}

CommandLineFlag textFlag(std::string name, std::string env, std::string usage,
                         std::string textDefault) {
  CommandLineFlag flag;
  flag.kind = CommandLineFlag::Kind::kText;
  flag.name = std::move(name);
  flag.envVars = {std::move(env)};
  flag.usage = std::move(usage);
  flag.textDefault = std::move(textDefault);
  return flag;
}

std::vector<CommandLineFlag> serviceFlags(std::string_view serviceName) {
  CommandLineFlag debug;
  debug.kind = CommandLineFlag::Kind::kBool;
  debug.name = "debug";
  debug.envVars = {envName(serviceName, "DEBUG")};
  debug.usage = "enable debug mode";
  return {
      textFlag("config-dir", envName(serviceName, "CONFIG_DIR"),
               "set path to configuration `DIRECTORY`", ""),
      textFlag("log-format", envName(serviceName, "LOG_FORMAT"), kLogFormatUsage, "console"),
      std::move(debug),
  };
}

}  // namespace

service::service(std::string name, std::string version, asio::io_context& io)
    : name(std::move(name)),
      version(std::move(version)),
      shutdownCh(MakeChannel<Empty>(io.get_executor(), 1)),
      io(io) {
  // The parameter hides the member and has already been moved from, so the flags must be named
  // from this->name.
  cliFlags = serviceFlags(this->name);
}

std::expected<ServicePtr, Error> Create(std::string name, std::string version, ComponentPtr handler,
                                        asio::io_context& io) {
  auto svc = std::make_shared<service>(std::move(name), std::move(version), io);
  if (!handler) return std::unexpected(Error("missing required service handler"));
  // The registry is still empty here, so the duplicate error cannot arise and the result is not
  // looked at.
  svc->AddComponent(std::move(handler));
  return svc;
}

std::optional<Error> service::AddComponent(ComponentPtr component,
                                           std::vector<std::string> extraDeps) {
  // The flags go in first: a component refused as a duplicate still leaves them.
  for (auto& flag : component->Flags())
    cliFlags.push_back(std::move(flag));

  std::string id = component->ID();
  // A refusal leaves the component registered first, and its dependencies, as they were.
  if (components.contains(id)) return Error(fmt::format("duplicate component ID: [{}]", id));

  // A set, so a dependency named both by the component and in extraDeps counts once.
  std::set<std::string> deps;
  for (auto& dep : component->DependsOn())
    deps.insert(std::move(dep));
  for (auto& dep : extraDeps)
    deps.insert(std::move(dep));
  componentsDeps.insert_or_assign(id, std::move(deps));
  components.emplace(std::move(id), std::move(component));
  return std::nullopt;
}

std::expected<ComponentPtr, Error> service::Component(std::string_view id) {
  const auto it = components.find(id);
  if (it == components.end()) {
    return std::unexpected(Error(fmt::format("missing component: [{}]", id)));
  }
  return it->second;
}

ComponentPtr service::Handler() {
  // Finds the handler by the fixed ID "handler"; a component registered under another ID gives
  // null here.
  auto handler = Component("handler");
  return handler ? *handler : nullptr;
}

void service::Shutdown() {
  // Later calls stop here, so the channel is closed once.
  if (shutdown) return;
  shutdown = true;
  shutdownCh->Close();
  logger.Flush();
}

void service::setupLogger() {
  // Works on a copy, so loggerOptions stays as set for another call; its level and format are
  // overwritten either way.
  LoggerOptions options = loggerOptions;
  options.level = debugMode ? LogLevel::kDebug : LogLevel::kInfo;
  options.format = humanReadableLog ? LogFormat::kConsole : LogFormat::kJson;
  logger = core::Logger::Create(std::move(options), {{"service", name}});
}

}  // namespace telquist::core
