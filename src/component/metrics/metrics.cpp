/*
 * Answers metrics scrapes and two health probes over HTTP, but only when a listen address is
 * configured. Configure parses the address and switches on the global registry; Initialize then
 * opens the server and holds it until the stop signal. Each request is answered from state read at
 * that moment: the loop's pulse in the registry and the clients of the broker and PBX components.
 * Route and ParseListen use no component state, so they can be called on their own.
 */
#include "component/metrics/metrics.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "component/asterisk/asterisk.hpp"
#include "component/metrics/render.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/config/decode.hpp"
#include "core/config/keys.hpp"
#include "core/notify/notifier.hpp"
#include "core/service.hpp"
#include "core/spawn.hpp"
#include "http/endpoint.hpp"
#include "http/server.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

namespace telquist::metrics {
namespace {

using core::LogField;

constexpr std::string_view kListenKey = "metrics.listen";

http::Response text(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

class MetricsComponent final : public core::Component,
                               public std::enable_shared_from_this<MetricsComponent> {
 public:
  std::optional<core::Error> Configure(core::Service& svc,
                                       const core::config::ConfigTree& config) override {
    service = &svc;
    logger = svc.Logger().With("component", kID);
    const core::config::ConfigValue* value = config.ValueAt(kListenKey);
    // An absent key, a null and an empty text all leave `listen` unset, which is how Initialize
    // knows that there is nothing to serve.
    if (value == nullptr || value->IsNull()) return std::nullopt;
    auto configured = core::config::ToText(*value);
    if (!configured) {
      return core::Error(fmt::format("invalid {}: {}", kListenKey, configured.error()));
    }
    if (configured->empty()) return std::nullopt;
    auto parsed = ParseListen(*configured);
    if (!parsed) return std::move(parsed.error());
    listen = *parsed;
    listenText = std::move(*configured);
    // Reached only with an address that parsed; on the other paths the flag is left as it was.
    Global().enabled = true;
    return std::nullopt;
  }

  // Declared, so that `metrics.listen` is not warned as a key nobody reads.
  std::optional<core::config::KeySchema> ConfigKeys() const override {
    core::config::KeySchema section;
    section.record = true;
    section.keys.emplace("listen", core::config::KeySchema{});
    return core::config::Section(kID, std::move(section));
  }
  std::vector<std::string> DependsOn() const override { return {}; }
  std::vector<core::CommandLineFlag> Flags() const override { return {}; }
  std::string ID() const override { return std::string(kID); }
  core::Logger Logger() const override { return logger; }

  asio::awaitable<void> Initialize(std::shared_ptr<core::RunningComponents> running,
                                   core::SignalPtr ready, core::SignalPtr stop,
                                   core::ChannelPtr<core::Error> errors) override {
    // A local of the coroutine, so its destructor runs on every way out: the idle stop, the failed
    // listen and the normal stop.
    const core::RunDone done(running);
    // Members are used after each suspension, so the coroutine holds its own reference to the
    // component until it ends.
    const auto keepAlive = shared_from_this();
    if (!listen) {
      // An endpoint that is off still reports ready and then waits for the stop, as one that
      // serves does.
      ready->Close();
      (void)co_await stop->Receive();
      co_return;
    }
    // Settled before the server exists, so every /healthz answer is judged by the same limit.
    if (const auto notifier = service->Notifier(); notifier && notifier->WatchdogInterval()) {
      aliveLimit = *notifier->WatchdogInterval();
    }
    const auto executor = co_await asio::this_coro::executor;
    // The handler lives in the server; a weak reference keeps it from prolonging the component's
    // life, and a request that comes after the component is gone gets a 503.
    const std::weak_ptr<MetricsComponent> weak = weak_from_this();
    auto server = http::Server::Listen(executor, *listen, [weak](const http::Request& request) {
      const auto self = weak.lock();
      if (!self) return text(503, "stopping\n");
      return self->answer(request);
    });
    if (!server) {
      core::Error error(
          fmt::format("cannot listen on {} {}: {}", kListenKey, listenText, server.error()));
      logger.Error("metrics endpoint error", LogField::Err(error));
      // `ready` stays open on this path: the failure is told through `errors` alone.
      co_await errors->Send(std::move(error));
      co_return;
    }
    // The bound endpoint is logged, not the configured text, since port 0 only becomes a real
    // number once the kernel has picked one. The brackets keep the colons of an IPv6 address apart
    // from the one before the port.
    const auto local = (*server)->LocalEndpoint();
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                     : local.address().to_string();
    logger.Info("metrics endpoint listening",
                LogField::String("address", host + ":" + std::to_string(local.port())));
    core::SpawnTask(executor, (*server)->Run(), core::TaskReport{"metrics server", logger, errors});
    // Closed only after the listen succeeded and the server's task was started.
    ready->Close();

    (void)co_await stop->Receive();
    (*server)->Stop();
  }

 private:
  // The metrics text is passed as a function, so probes and refused requests do not pay for
  // rendering it. Health is worked out for every request, whatever its path.
  http::Response answer(const http::Request& request) const {
    return Route(request, health(), [this] { return metricsText(); });
  }

  Health health() const {
    Health state;
    const auto& pulse = Global().loopPulse;
    // A pulse that is not there yet counts the same as one that is too old.
    if (!pulse || !pulse->Alive(notify::LoopPulse::Clock::now(), aliveLimit)) {
      state.loop = "processing loop not running";
    }
    const auto peers = peerState();
    if (!peers.brokerConnected) state.broker = "broker not connected";
    if (!peers.pbxLoggedIn) state.pbx = "PBX not logged in";
    return state;
  }

  // Both flags start false, so a component that cannot be found or has no client yet reads as
  // disconnected.
  PeerState peerState() const {
    PeerState peers;
    if (auto broker = rabbitmqbroker::Get(*service)) {
      const auto connection = (*broker)->Client();
      peers.brokerConnected = connection && !connection->IsClosed();
    }
    if (auto pbx = asterisk::Get(*service)) {
      if (const auto client = (*pbx)->Client()) {
        peers.pbxLoggedIn = client->Connected();
        // Set whether or not the client is logged in, so its counts stay visible through an
        // outage.
        peers.ami = &client->Stats();
      }
    }
    return peers;
  }

  std::string metricsText() const {
    // The AMI client whose counts PeerState points at is the PBX component's, kept for good.
    return Render(Global(), service->Version(), peerState());
  }

  // The service owns its components, so a plain pointer back to it cannot dangle.
  core::Service* service = nullptr;
  core::Logger logger;
  std::optional<asio::ip::tcp::endpoint> listen;
  std::string listenText;
  std::chrono::steady_clock::duration aliveLimit = kDefaultAliveLimit;
};

}  // namespace

core::ComponentPtr Create() {
  return std::make_shared<MetricsComponent>();
}

std::expected<asio::ip::tcp::endpoint, core::Error> ParseListen(std::string_view listenText) {
  auto endpoint = http::ParseEndpoint(listenText);
  if (!endpoint) {
    return std::unexpected(core::Error(
        fmt::format("invalid {} \"{}\": {}", kListenKey, listenText, endpoint.error())));
  }
  return *endpoint;
}

http::Response Route(const http::Request& request, const Health& health,
                     const std::function<std::string()>& metricsText) {
  // The path is checked before the method: a POST to an unknown path gets 404, a POST to /metrics
  // 405.
  const bool known =
      request.path == "/metrics" || request.path == "/healthz" || request.path == "/readyz";
  if (!known) return text(404, "not found\n");
  if (request.method != "GET") return text(405, "method not allowed\n");

  if (request.path == "/metrics") {
    http::Response response = text(200, metricsText());
    response.contentType = std::string(kContentType);
    return response;
  }
  // Only the loop counts here. A lost broker or PBX shows in /readyz and does not make the service
  // look dead.
  if (request.path == "/healthz") {
    if (!health.loop.empty()) return text(503, health.loop + "\n");
    return text(200, "ok\n");
  }
  // Every reason is given, one per line: with both peers down the 503 carries two lines. The
  // loop's state is not looked at, so a stalled loop alone still answers 200 here.
  std::string reasons;
  for (const std::string* reason : {&health.broker, &health.pbx}) {
    if (!reason->empty()) reasons += *reason + "\n";
  }
  if (!reasons.empty()) return text(503, std::move(reasons));
  return text(200, "ready\n");
}

}  // namespace telquist::metrics
