#include "handler/handler.hpp"

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "component/asterisk/asterisk.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/service.hpp"
#include "core/spawn.hpp"
#include "domain/device.hpp"
#include "handler/metrics_sources.hpp"
#include "handler/phone_book.hpp"
#include "handler/process.hpp"
#include "handler/status.hpp"
#include "repository/pbx.hpp"

namespace telquist::handler {

namespace {

using core::LogField;

// One write(2) per document, like the log lines beside it, so the two never interleave.
void writeStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // printing is best effort: the service runs on without it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The keys the handler reads at the top of the file, declared for the check of unknown keys; each
// is read on its own.
struct HandlerKeys {
  std::vector<domain::Device> Devices;
  domain::Location Location;
  core::config::ConfigValue SendInterval;

  static auto ConfigFields() {
    return std::tuple{core::config::ConfigField{"devices", &HandlerKeys::Devices},
                      core::config::ConfigField{"location", &HandlerKeys::Location},
                      core::config::ConfigField{"send-interval", &HandlerKeys::SendInterval}};
  }
};

class serviceHandler final : public core::Component {
 public:
  serviceHandler(Output out, bool toStandardOutput)
      : output(std::move(out)), toStandardOutput(toStandardOutput) {}

  std::optional<core::Error> Configure(core::Service& svc,
                                       const core::config::ConfigTree& config) override {
    service = &svc;
    logger = svc.Logger().With("component", kID);
    serviceCfg = config;
    serviceCfg.SetDefault("send-interval", core::config::ConfigValue{kDefaultSendInterval});
    if (!serviceCfg.IsSet("devices")) return core::Error(std::string(kErrMissingDevices));
    if (!serviceCfg.IsSet("location")) return core::Error(std::string(kErrMissingLocation));
    // Checked before anything starts rather than after the phone book walk, which can take
    // seconds per device: a ticker needs a positive period.
    auto interval = SendInterval(serviceCfg);
    if (!interval) return std::move(interval.error());
    sendInterval = *interval;
    WarnPhoneBook(serviceCfg, logger);
    return std::nullopt;
  }

  std::optional<core::config::KeySchema> ConfigKeys() const override {
    return core::config::KeysOf<HandlerKeys>();
  }

  std::vector<std::string> DependsOn() const override {
    return {std::string(rabbitmqbroker::kID), std::string(asterisk::kID)};
  }
  std::vector<core::CommandLineFlag> Flags() const override { return {}; }
  std::string ID() const override { return std::string(kID); }
  core::Logger Logger() const override { return logger; }

  asio::awaitable<void> Initialize(std::shared_ptr<core::RunningComponents> running,
                                   core::SignalPtr ready, core::SignalPtr stop,
                                   core::ChannelPtr<core::Error> errors) override {
    const core::RunDone done(running);
    if (auto error = co_await start(stop, errors)) {
      co_await errors->Send(std::move(*error));
      co_return;
    }
    ready->Close();
    (void)co_await stop->Receive();
    // The loop ends by itself on the same signal.
  }

 private:
  // Everything up to a running processing loop.
  asio::awaitable<std::optional<core::Error>> start(core::SignalPtr stop,
                                                    core::ChannelPtr<core::Error> errors) {
    std::vector<domain::Device> devices;
    if (auto error = serviceCfg.DecodeKey("devices", devices)) co_return error;
    domain::Location location;
    if (auto error = serviceCfg.DecodeKey("location", location)) co_return error;
    auto repo = repository::NewPBXRepository(std::move(devices), location);

    auto pbx = asterisk::Get(*service);
    if (!pbx) co_return std::move(pbx.error());
    // A PBX that is up is asked: the check waits for the client's first login attempt.
    co_await (*pbx)->FirstLoginAttempt(asterisk::kConnectTimeout);
    co_await CheckPhoneBook(**pbx, *repo, logger);

    logger.Info("'phone book' created successfully");
    if (toStandardOutput && logger.JsonFormat()) {
      // A log collector reads one JSON object per line: the two documents go into lines of
      // their own, compact, as fields.
      const std::string devices = DevicesJSON(repo->Devices(), json::Layout::kCompact);
      logger.Info(kPhoneBookLine, core::LogField::Json("devices", devices));
      const std::string statuses = StatusJSON(repo->DevicesStatus(), json::Layout::kCompact);
      logger.Info(kStatusesLine, core::LogField::Json("statuses", statuses));
    } else {
      output(DevicesJSON(repo->Devices()) + "\n");
      output(StatusJSON(repo->DevicesStatus()) + "\n");
    }

    auto broker = rabbitmqbroker::Get(*service);
    if (!broker) co_return std::move(broker.error());

    const UseCaseSwitches switches{.resync = (*pbx)->Resync(),
                                   .availability = (*pbx)->Availability()};
    const std::chrono::steady_clock::duration resyncInterval = (*pbx)->ResyncInterval();
    Loop loop{.logger = logger,
              .consumerTag = service->Name(),
              .pbx = std::move(*pbx),
              .broker = std::move(*broker),
              .repository = std::move(repo),
              .stop = std::move(stop),
              .errors = errors,
              .interval = sendInterval,
              .resyncInterval = resyncInterval};
    WireUseCases(loop, switches);
    const auto executor = co_await asio::this_coro::executor;
    if (const auto notifier = service->Notifier()) {
      loop.pulse = notifier->Pulse();
      // A loop that waits on the publisher while the broker holds its confirmations back lives.
      loop.pulse->HeldWhile([broker = loop.broker] { return broker->PublisherHeldByBroker(); });
      core::SpawnTask(executor,
                      ReportStatus(notifier, loop.pbx, loop.broker,
                                   loop.repository->Devices().size(), loop.stop),
                      core::TaskReport{"status reporting", logger, errors});
    }
    ShareWithMetrics(loop);
    // The loop is the service's only worker; without it the service must stop, not idle on.
    core::SpawnTask(executor, process(std::move(loop)),
                    core::TaskReport{"processing loop", logger, errors});
    co_return std::nullopt;
  }

  // The service owns its components, so a plain pointer back to it cannot dangle.
  core::Service* service = nullptr;
  core::Logger logger;
  core::config::ConfigTree serviceCfg;
  Output output;
  // Standard output is shared with the log lines: in the JSON log format the documents must be
  // log lines too. An output of the caller's own takes the documents as they are.
  bool toStandardOutput = false;
  std::chrono::seconds sendInterval{kDefaultSendInterval};
};

bool isPlainNumber(const std::string& text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

core::ComponentPtr ServiceHandler() {
  return std::make_shared<serviceHandler>(writeStdout, true);
}

core::ComponentPtr ServiceHandler(Output output) {
  return std::make_shared<serviceHandler>(std::move(output), false);
}

std::expected<std::chrono::seconds, core::Error> SendInterval(
    const core::config::ConfigTree& config) {
  const auto invalid = std::unexpected(core::Error(std::string(kErrSendInterval)));
  const core::config::ConfigValue* value = config.ValueAt("send-interval");
  if (value == nullptr) return std::chrono::seconds(kDefaultSendInterval);
  // The reader takes a text with a unit ("10s") as that duration; read as a count of seconds it
  // would mean something else entirely, so only a bare number is taken.
  const auto* text = std::get_if<std::string>(&value->value);
  if (text != nullptr && !isPlainNumber(*text)) return invalid;
  const auto count = core::config::ToDuration(*value);
  if (!count || count->count() < 1 || count->count() > kMaxSendInterval) return invalid;
  return std::chrono::seconds(count->count());
}

}  // namespace telquist::handler
