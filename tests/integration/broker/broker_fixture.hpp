#pragma once

// The broker component against the real broker that scripts/test starts: the component's run,
// its log as a stream a test can wait on, and a connection of the test's own that sets up queues
// and exchanges and reads what the component published.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "core/channel.hpp"
#include "core/component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/config/tree.hpp"
#include "core/logger.hpp"
#include "core/running_components.hpp"
#include "inbox.hpp"
#include "run_async.hpp"  // CO_ASSERT_TRUE
#include "support/logger_only_service.hpp"
#include "support/with_deadline.hpp"

namespace telquist::rabbitmqbroker::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;
// Short pauses, so that the tests that start over do not wait whole seconds.
inline const Pauses kShortPauses{.restart = 500ms, .reconnect = 100ms};

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The log line's message, as the JSON layout writes it.
inline std::string Msg(const std::string& message) {
  return "\"msg\":\"" + message + "\"";
}

// The next item of `channel`, or nothing when `limit` passes first.
template <class T>
asio::awaitable<std::optional<T>> NextOf(core::Channel<T>& channel,
                                         std::chrono::steady_clock::duration limit = kWait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, error, item, timerError] =
      co_await asio::experimental::make_parallel_group(
          channel.AsyncReceive(asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (order[0] == 0 && !error) co_return std::optional<T>(std::move(item));
  co_return std::nullopt;
}

// The result of `task`, or nothing when `limit` passes first.
template <class T>
asio::awaitable<std::optional<T>> Finished(asio::awaitable<T> task,
                                           std::chrono::steady_clock::duration limit = kWait) {
  return telquist::testing::WithDeadline(std::move(task), limit);
}

// One broker component on an io_context of its own, with its signals and a log to wait on.
class Harness {
 public:
  explicit Harness(Pauses pauses = kShortPauses)
      : url(Env("TELQUIST_AMQP_URL")),
        logLines(io.get_executor()),
        finished(io.get_executor()),
        running(std::make_shared<core::RunningComponents>(io.get_executor())),
        ready(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        stop(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        errors(core::MakeChannel<core::Error>(io.get_executor(), 0)) {
    core::LoggerOptions options;
    options.level = core::LogLevel::kDebug;
    options.format = core::LogFormat::kJson;
    options.sink = [this](std::string_view line) {
      log.emplace_back(line);
      logLines.Put(std::string(line));
    };
    service = std::make_unique<telquist::testing::LoggerOnlyService>(
        core::Logger::Create(std::move(options), {{"service", "telquist"}}));
    component = Create(pauses);
    broker = std::dynamic_pointer_cast<Broker>(component);
    if (auto uri = amqp::ParseUri(url)) inspectorUri = std::move(*uri);
  }

  // A name no other test (or earlier run) uses.
  static std::string Unique(const std::string& what) {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "broker-it." + std::string(info->name()) + "." + what + "." +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "." +
           std::to_string(counter++);
  }

  std::optional<core::Error> Configure(const std::string& yaml) {
    auto tree = core::config::ConfigTree::FromYaml(yaml);
    EXPECT_TRUE(tree.has_value()) << yaml;
    return component->Configure(*service, *tree);
  }

  void Start() {
    started = true;
    running->Add();
    asio::co_spawn(io, component->Initialize(running, ready, stop, errors),
                   [this](std::exception_ptr e) {
                     EXPECT_FALSE(e) << "the run ended with an exception";
                     runEnded = true;
                     finished.Put(1);
                   });
  }

  void RunUntil(const bool& flag, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(100ms);
  }

  // Runs `body`, then stops the component and lets its run end. Tasks that outlive the run (the
  // publisher's pause, a reconnect in progress) are left to die with the io_context, as they die
  // with the process.
  void RunBody(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    RunUntil(done, 60s);
    EXPECT_TRUE(done) << "the test did not finish in time";
    stop->Close();
    if (started) RunUntil(runEnded, 5s);
    if (failure) std::rethrow_exception(failure);
  }

  // Waits for the next log line holding every one of `parts`; lines before it are passed over.
  template <class... Parts>
  asio::awaitable<bool> Logged(Parts... texts) {
    const std::vector<std::string> parts = {std::string(texts)...};
    for (;;) {
      const auto line = co_await logLines.Next(kWait);
      if (!line) {
        ADD_FAILURE() << "no log line with " << ::testing::PrintToString(parts);
        co_return false;
      }
      bool all = true;
      for (const auto& part : parts)
        all = all && line->find(part) != std::string::npos;
      if (all) co_return true;
    }
  }

  std::size_t CountLogged(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : log)
      n += line.find(part) != std::string::npos;
    return n;
  }

  // The test's own connection and a channel on it; opened on first use.
  asio::awaitable<std::shared_ptr<amqp::Channel>> Inspector() {
    if (!inspectorChannel || inspectorChannel->IsClosed()) {
      if (!inspector || inspector->IsClosed()) {
        auto connection = co_await amqp::Connection::Open(inspectorUri);
        EXPECT_TRUE(connection.has_value()) << connection.error().text;
        if (!connection) co_return nullptr;
        inspector = std::move(*connection);
      }
      auto channel = co_await inspector->OpenChannel();
      EXPECT_TRUE(channel.has_value()) << channel.error().text;
      if (!channel) co_return nullptr;
      inspectorChannel = std::move(*channel);
      const auto selected = co_await inspectorChannel->ConfirmSelect();
      EXPECT_FALSE(selected.has_value()) << selected->text;
    }
    co_return inspectorChannel;
  }

  // Publishes from the test's connection and waits until the broker has taken the message.
  asio::awaitable<bool> PublishConfirmed(const std::string& exchange, const std::string& routingKey,
                                         const amqp::BasicProperties& properties,
                                         const std::string& body) {
    auto channel = co_await Inspector();
    if (!channel) co_return false;
    auto published = co_await channel->Publish(exchange, routingKey, properties, body);
    EXPECT_TRUE(published.has_value()) << published.error().text;
    if (!published) co_return false;
    const amqp::Confirmation confirmation = co_await channel->NextConfirmation();
    EXPECT_TRUE(confirmation.ack);
    co_return confirmation.ack;
  }

  // Ready messages of `queue` (declared passively), or nothing when the queue does not exist.
  asio::awaitable<std::optional<std::uint32_t>> ReadyCount(const std::string& queue) {
    auto channel = co_await Inspector();
    if (!channel) co_return std::nullopt;
    amqp::QueueDeclareOptions passive;
    passive.passive = true;
    auto declared = co_await channel->QueueDeclare(queue, passive);
    if (!declared) co_return std::nullopt;
    co_return declared->messageCount;
  }

  // Deletes what the test made, and closes the test's connection.
  asio::awaitable<void> CleanUp() {
    auto channel = co_await Inspector();
    if (!channel) co_return;
    for (const auto& queue : queues)
      (void)co_await channel->QueueDelete(queue);
    for (const auto& exchange : exchanges)
      (void)co_await channel->ExchangeDelete(exchange);
    (void)co_await inspector->Close();
  }

  std::string url;
  // Declared before everything a task may still hold, so that it goes last.
  asio::io_context io;
  bool started = false;
  bool runEnded = false;
  std::vector<std::string> log;
  ami::testing::Inbox<std::string> logLines;
  ami::testing::Inbox<int> finished;
  std::unique_ptr<telquist::testing::LoggerOnlyService> service;
  core::ComponentPtr component;
  BrokerPtr broker;
  std::shared_ptr<core::RunningComponents> running;
  core::SignalPtr ready;
  core::SignalPtr stop;
  core::ChannelPtr<core::Error> errors;

  amqp::Uri inspectorUri;
  std::shared_ptr<amqp::Connection> inspector;
  std::shared_ptr<amqp::Channel> inspectorChannel;
  std::vector<std::string> queues;
  std::vector<std::string> exchanges;
};

class BrokerComponentTest : public ::testing::Test, public Harness {
 protected:
  void SetUp() override {
    if (url.empty())
      GTEST_SKIP() << "TELQUIST_AMQP_URL is not set: no broker (scripts/test starts one)";
  }
};

}  // namespace telquist::rabbitmqbroker::testing
