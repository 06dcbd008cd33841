#include "component/asterisk/asterisk.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "ami/action_id.hpp"
#include "component/asterisk/answer_keys.hpp"
#include "component/asterisk/forwarded.hpp"
#include "core/config/placeholder.hpp"
#include "core/config/secret_file.hpp"
#include "core/logger.hpp"
#include "metrics/registry.hpp"

namespace telquist::asterisk {

namespace {

using core::LogField;

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::string_view kDefaultPort = "5038";
constexpr std::string_view kDefaultUsername = "guest";
// The user name the PBX is asked for when the configured one is present but empty.
constexpr std::string_view kEmptyUsername = "admin";
constexpr std::chrono::seconds kActionTimeout{3};
constexpr std::chrono::seconds kReconnectInterval{1};

std::string ValueOf(const core::EventMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// Maps are built outside coroutines (g++ 12 temporaries: see CONTRIBUTING.md).
ami::Message MakeAction(std::string_view verb) {
  ami::Message action;
  action.emplace("Action", verb);
  return action;
}

ami::Message EndpointAction(std::string endpoint, std::string actionId) {
  ami::Message action = MakeAction("PJSIPShowEndpoint");
  action.emplace("Endpoint", std::move(endpoint));
  if (!actionId.empty()) action.emplace("ActionID", std::move(actionId));
  return action;
}

core::EventMap ConnectedItem(std::uint64_t session) {
  core::EventMap item;
  item.emplace("Event", "Connected");
  item.emplace(kSessionKey, std::to_string(session));
  return item;
}

// The answer to CoreShowChannels, or why there is none.
std::expected<ChannelList, core::Error> ChannelsOf(
    std::expected<std::vector<ami::Message>, ami::Error> answer) {
  const auto failed = [](std::string_view why) {
    return std::unexpected(core::Error("CoreShowChannels failed: " + std::string(why)));
  };
  if (!answer) return failed(answer.error().Text());
  const ami::Message& response = answer->front();
  if (ValueOf(response, "Response") != "Success") {
    const auto error = response.find("Error");
    return failed(error != response.end() ? error->second : ValueOf(response, "Message"));
  }
  ChannelList list;
  const std::string sequence = ValueOf(response, "#");
  std::from_chars(sequence.data(), sequence.data() + sequence.size(), list.AnsweredAt);
  for (std::size_t i = 1; i < answer->size(); ++i) {
    if (ValueOf((*answer)[i], "Event") == "CoreShowChannel") {
      list.Channels.push_back(std::move((*answer)[i]));
    }
  }
  return list;
}

// One EndpointDetail call: its identifier and how far the PBX has come.
struct EndpointWalk {
  EndpointWalk(const asio::any_io_executor& executor, std::string actionId)
      : id(std::move(actionId)), idle(executor) {}

  std::string id;
  asio::steady_timer idle;  // moved on by every sign of the walk; expires when the PBX is silent
  bool complete = false;
};

class asterisk final : public core::Component,
                       public PBX,
                       public std::enable_shared_from_this<asterisk> {
 public:
  explicit asterisk(asio::any_io_executor executor)
      : events(core::MakeChannel<core::EventMap>(executor, kEventStreamCapacity)),
        executor(std::move(executor)),
        drained(this->executor, asio::steady_timer::time_point::max()),
        firstAttempt(this->executor, asio::steady_timer::time_point::max()) {}

  std::optional<core::Error> Configure(core::Service& service,
                                       const core::config::ConfigTree& configuration) override {
    logger = service.Logger().With("component", kID);
    auto section = configuration.Sub(kID);
    if (!section) {
      return core::Error("missing configuration for component: " + std::string(kID));
    }
    section->SetDefault("username", core::config::ConfigValue{std::string(kDefaultUsername)});
    section->SetDefault("resync", core::config::ConfigValue{true});
    section->SetDefault("resync-interval", core::config::ConfigValue{kDefaultResyncInterval});
    section->SetDefault("availability", core::config::ConfigValue{true});
    if (auto error = section->Decode(config)) return error;
    if (config.ResyncInterval < 0 || config.ResyncInterval > kMaxResyncInterval) {
      return core::Error(std::string(kErrResyncInterval));
    }
    if (auto error = ConfigureLink(config.Tls, config.Auth, config.PingInterval, link)) {
      return error;
    }
    if (config.Password == core::config::kPlaceholderSecret) {
      return core::Error(core::config::PlaceholderRefusal(
          "asterisk.password", "the AMI user's secret", configuration.FilePath()));
    }
    if (!config.PasswordFile.empty()) {
      if (!config.Password.empty()) {
        return core::Error("asterisk: password and password-file are both set; set one of them");
      }
      auto secret = core::config::ReadSecretFile("asterisk.password-file", config.PasswordFile);
      if (!secret) return std::move(secret.error());
      if (*secret == core::config::kPlaceholderSecret) {
        return core::Error(
            core::config::PlaceholderRefusal("asterisk.password-file", "the AMI user's secret",
                                             core::config::SecretFileWhere(config.PasswordFile)));
      }
      config.Password = std::move(*secret);
    }
    sectionConfig = std::move(*section);
    return std::nullopt;
  }

  std::optional<core::config::KeySchema> ConfigKeys() const override {
    return core::config::Section(kID, core::config::KeysOf<asteriskConfig>());
  }
  std::vector<std::string> DependsOn() const override { return {}; }
  std::vector<core::CommandLineFlag> Flags() const override { return {}; }
  std::string ID() const override { return std::string(kID); }
  core::Logger Logger() const override { return logger; }

  asio::awaitable<void> Initialize(std::shared_ptr<core::RunningComponents> running,
                                   core::SignalPtr ready, core::SignalPtr stop,
                                   core::ChannelPtr<core::Error> errors) override {
    const core::RunDone done(running);
    (void)errors;  // nothing here is fatal: the client retries for as long as the process runs
    const auto keepAlive = shared_from_this();  // the run outlives every other holder if it must
    logger.Info("connecting...", LogField::String("host", config.Host),
                LogField::String("port", config.Port));
    stopSignal = stop;
    client = ami::Client::Create(executor, clientOptions());
    const std::weak_ptr<asterisk> weak = weak_from_this();
    client->AddConnectHook([weak](std::string) { return connected(weak.lock()); });
    client->AddSessionHook(
        [weak](std::uint64_t session) { return sessionStarted(weak.lock(), session); });
    client->AddErrorHook([weak](const std::string& reason) {
      if (const auto self = weak.lock()) {
        self->firstAttemptEnded();
        // Where it failed and why, as the system says: a closed port and an unknown host look
        // alike otherwise.
        const std::string& detail = self->client->FailureDetail();
        const auto host = LogField::String("host", self->config.Host);
        const auto port = LogField::String("port", self->config.Port);
        if (detail.empty()) {
          self->logger.Warn("connection error", LogField::String("reason", reason), host, port);
        } else {
          self->logger.Warn("connection error", LogField::String("reason", reason), host, port,
                            LogField::String("error", detail));
        }
      }
    });
    for (const std::string_view name : ForwardedEvents())
      (void)addStandardEventHandler(name);
    if (config.Availability) {
      for (const std::string_view name : AvailabilityEvents())
        (void)addStandardEventHandler(name);
    }
    for (const char* name : {"CoreShowChannel", "CoreShowChannelsComplete"}) {
      ami::Client::EventFilter filter;
      filter.keys = ChannelListKeys();
      (void)client->AddEventHandler(
          name, [weak](ami::Message& event) { return forwardCheck(weak.lock(), event); },
          std::move(filter));
    }
    client->Connect();
    ready->TrySend(core::Empty{});

    (void)co_await stop->Receive();
    logger.Info("shutdown signal received...");
    logger.Info("disconnecting...");
    stopping = true;
    // Every push still waiting has seen the stop signal close and is giving up.
    while (pushesInProgress > 0)
      co_await drained.async_wait(kUse);
    events->Close();
    logger.Info("disconnected");
  }

  asio::awaitable<bool> CheckEndpoint(std::string phoneNumber) override {
    if (!client) co_return true;
    const auto response =
        co_await client->Action(EndpointAction(std::move(phoneNumber), {}), ResponseKeys());
    co_return !(response && ValueOf(*response, "Response") == "Error");
  }

  AmiClient Client() const override { return client; }
  const core::config::ConfigTree& Config() const override { return sectionConfig; }

  core::ChannelPtr<core::EventMap> Consume(core::ChannelPtr<core::Error> errors) override {
    (void)errors;
    return events;
  }

  // The walk ends when the PBX completes the list, when the list action fails, when another walk
  // holds the list handlers, or when the PBX has sent nothing of the walk for kEndpointWalkIdle.
  asio::awaitable<void> EndpointDetail() override {
    if (!client) co_return;
    auto id = ami::NewActionID();
    if (!id) co_return;
    const auto walk = std::make_shared<EndpointWalk>(executor, std::move(*id));
    const std::weak_ptr<ami::Client> weakClient = client;
    ami::Client::EventFilter listed;
    listed.keys = EndpointListKeys();
    if (client->AddEventHandler(
            "EndpointList",
            [walk, weakClient](const ami::Message& event) {
              return endpointListed(walk, weakClient.lock(), event);
            },
            std::move(listed))) {
      co_return;  // another walk is under way; its handlers are not ours to remove
    }
    if (client->AddEventHandler("EndpointListComplete", [walk](const ami::Message& event) {
          return endpointListComplete(walk, event);
        })) {
      (void)client->RemoveEventHandler("EndpointList");
      co_return;
    }
    ami::Message list = MakeAction("PJSIPShowEndpoints");
    list.emplace("ActionID", walk->id);
    const auto response = co_await client->Action(std::move(list), ResponseKeys());
    if (response && ValueOf(*response, "Response") == "Success") {
      walk->idle.expires_after(kEndpointWalkIdle);
      while (!walk->complete) {
        (void)co_await walk->idle.async_wait(kUse);
        if (walk->idle.expiry() <= asio::steady_timer::clock_type::now()) break;
      }
    }
    (void)client->RemoveEventHandler("EndpointList");
    (void)client->RemoveEventHandler("EndpointListComplete");
  }

  bool Resync() const override { return config.Resync; }

  bool Availability() const override { return config.Availability; }

  asio::awaitable<std::expected<std::vector<core::EventMap>, core::Error>> EndpointList(
      std::uint64_t session) override {
    const auto failed = [](std::string_view why) {
      return std::unexpected(core::Error("PJSIPShowEndpoints failed: " + std::string(why)));
    };
    if (!client) co_return failed(ami::kNotConnected);
    auto answer =
        co_await client->ActionList(MakeAction("PJSIPShowEndpoints"), session, EndpointStateKeys());
    if (!answer) warnIfTooLong(answer.error());
    if (!answer) co_return failed(answer.error().Text());
    const ami::Message& response = answer->front();
    if (ValueOf(response, "Response") != "Success") {
      const auto error = response.find("Error");
      co_return failed(error != response.end() ? error->second : ValueOf(response, "Message"));
    }
    co_return std::move(*answer);
  }

  std::chrono::seconds ResyncInterval() const override {
    return std::chrono::seconds(config.Resync ? config.ResyncInterval : 0);
  }

  asio::awaitable<std::expected<ChannelList, core::Error>> LiveChannels(
      std::uint64_t session) override {
    if (!client) {
      co_return std::unexpected(
          core::Error("CoreShowChannels failed: " + std::string(ami::kNotConnected)));
    }
    auto answer =
        co_await client->ActionList(MakeAction("CoreShowChannels"), session, ChannelListKeys());
    if (!answer) warnIfTooLong(answer.error());
    co_return ChannelsOf(std::move(answer));
  }

  asio::awaitable<std::optional<core::Error>> CheckChannels(std::uint64_t session,
                                                            std::string actionId) override {
    if (!client) co_return core::Error(std::string(ami::kNotConnected));
    checkId = actionId;
    ami::Message action = MakeAction("CoreShowChannels");
    action.emplace("ActionID", std::move(actionId));
    auto reply = co_await client->ActionList(std::move(action), session, ChannelListKeys());
    if (!reply) warnIfTooLong(reply.error());
    auto answer = ChannelsOf(std::move(reply));
    if (!answer) {
      checkId.clear();  // what still comes of it enters the stream no more
      co_return std::move(answer.error());
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> FirstLoginAttempt(std::chrono::steady_clock::duration limit) override {
    if (firstAttemptOver || !client) co_return;
    // The timer is shared by every waiter; each gives up on its own deadline.
    asio::steady_timer deadline(executor, limit);
    (void)co_await asio::experimental::make_parallel_group(
        firstAttempt.async_wait(asio::experimental::deferred),
        deadline.async_wait(asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }

  asio::awaitable<std::expected<core::EventMap, core::Error>> ShowChannels() override {
    if (!client) co_return std::unexpected(core::Error(std::string(ami::kNotConnected)));
    auto response = co_await client->Action(MakeAction("CoreShowChannels"));
    if (!response) co_return std::unexpected(core::Error(response.error().Text()));
    co_return std::move(*response);
  }

 private:
  ami::ClientOptions clientOptions() const {
    ami::ClientOptions options = link;
    options.host = config.Host.empty() ? std::string(kDefaultHost) : config.Host;
    options.port = config.Port.empty() ? std::string(kDefaultPort) : config.Port;
    options.username = config.Username.empty() ? std::string(kEmptyUsername) : config.Username;
    options.password = config.Password;
    options.actionTimeout = kActionTimeout;
    options.connectTimeout = kConnectTimeout;
    options.reconnectInterval = kReconnectInterval;
    return options;
  }

  // A list answer past the client's bound is refused whole; the operator hears of it.
  void warnIfTooLong(const ami::Error& error) const {
    if (!error.Text().starts_with(ami::kAnswerTooLong)) return;
    logger.Warn("PBX answer refused", LogField::String("action", "CoreShowChannels"),
                LogField::String("reason", error.Text()));
  }

  std::optional<core::Error> addStandardEventHandler(std::string_view name) {
    const std::weak_ptr<asterisk> weak = weak_from_this();
    const auto error = client->AddEventHandler(
        name, [weak](ami::Message& event) { return forward(weak.lock(), event); },
        ForwardedFilter(name));
    if (error) return core::Error(error->Text());
    return std::nullopt;
  }

  void firstAttemptEnded() {
    if (firstAttemptOver) return;
    firstAttemptOver = true;
    firstAttempt.cancel();
  }

  static asio::awaitable<void> connected(std::shared_ptr<asterisk> self) {
    if (!self) co_return;
    self->firstAttemptEnded();
    self->logger.Info("connected");
  }

  // On the dispatcher, where the session's messages begin: "Connected" follows every event of
  // the sessions before it into the stream, so the rebuild it starts is never overtaken by them.
  static asio::awaitable<void> sessionStarted(std::shared_ptr<asterisk> self,
                                              std::uint64_t session) {
    if (!self) co_return;
    co_await self->push(ConnectedItem(session));
  }

  // The answer of the latest CheckChannels only; the end of the list ends it.
  static asio::awaitable<void> forwardCheck(std::shared_ptr<asterisk> self, ami::Message& event) {
    if (!self || self->checkId.empty() || ValueOf(event, "ActionID") != self->checkId) co_return;
    if (ValueOf(event, "Event") == "CoreShowChannelsComplete") self->checkId.clear();
    co_await self->push(std::move(event));
  }

  // `event` stays alive while this runs and is ours to take: the stream gets it without a copy.
  static asio::awaitable<void> forward(std::shared_ptr<asterisk> self, ami::Message& event) {
    if (!self) co_return;
    self->logger.Debug("pbx event received", LogField::String("name", ValueOf(event, "Event")),
                       LogField::Object("event", event));
    co_await self->push(std::move(event));
  }

  // Puts `item` into the stream, waiting for room, unless the component is stopping. A push that
  // waits gives up when the stop signal closes; the stream is closed only after the last push
  // has returned, so nothing ever meets a closed stream.
  asio::awaitable<void> push(core::EventMap item) {
    if (stopping || !stopSignal || !stopSignal->IsOpen()) co_return;
    ++pushesInProgress;
    metrics::Global().eventsForwarded.Inc();
    (void)co_await asio::experimental::make_parallel_group(
        events->AsyncSend(std::move(item), asio::experimental::deferred),
        stopSignal->AsyncReceive(asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (--pushesInProgress == 0 && stopping) drained.cancel();
  }

  static asio::awaitable<void> endpointListed(std::shared_ptr<EndpointWalk> walk, AmiClient client,
                                              const ami::Message& event) {
    if (!client || ValueOf(event, "ActionID") != walk->id) co_return;
    walk->idle.expires_after(kEndpointWalkIdle);
    (void)co_await client->Action(EndpointAction(ValueOf(event, "Aor"), walk->id), ResponseKeys());
    walk->idle.expires_after(kEndpointWalkIdle);
  }

  static asio::awaitable<void> endpointListComplete(std::shared_ptr<EndpointWalk> walk,
                                                    const ami::Message& event) {
    if (ValueOf(event, "ActionID") == walk->id) {
      walk->complete = true;
      walk->idle.cancel();
    }
    co_return;
  }

  // The component record.
  AmiClient client;
  asteriskConfig config;
  // The client's TLS, login and ping, from `config`.
  ami::ClientOptions link;
  core::config::ConfigTree sectionConfig;
  core::Logger logger;
  core::ChannelPtr<core::EventMap> events;

  asio::any_io_executor executor;
  core::SignalPtr stopSignal;
  // The stop guard. One thread runs every task, so plain fields do; pushesInProgress counts the
  // pushes suspended while the stream is full.
  bool stopping = false;
  std::size_t pushesInProgress = 0;
  asio::steady_timer drained;  // cancelled when the last push in progress returns after stop
  // The ActionID of the self-check's CoreShowChannels whose answer enters the stream.
  std::string checkId;
  // Cancelled when the client's first login attempt has ended, in success or failure.
  asio::steady_timer firstAttempt;
  bool firstAttemptOver = false;
};

}  // namespace

core::ComponentPtr Create(asio::any_io_executor executor) {
  return std::make_shared<asterisk>(std::move(executor));
}

std::expected<PBXPtr, core::Error> Get(core::Service& service) {
  auto component = service.Component(kID);
  if (!component) return std::unexpected(std::move(component.error()));
  auto pbx = std::dynamic_pointer_cast<PBX>(*component);
  if (!pbx) return std::unexpected(core::Error("component asterisk is not the PBX component"));
  return pbx;
}

}  // namespace telquist::asterisk
