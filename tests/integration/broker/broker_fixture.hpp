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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/channel.hpp"
#include "core/config/tree.hpp"
#include "core/logger.hpp"
#include "core/running_components.hpp"
#include "support/captured_log.hpp"
#include "support/env.hpp"
#include "support/inbox.hpp"
#include "support/logger_only_service.hpp"
#include "support/run_async.hpp"
#include "support/wait_until.hpp"
#include "support/with_deadline.hpp"

namespace telquist::rabbitmqbroker::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;
// Short pauses, so that the tests that start over do not wait whole seconds.
inline const Pauses kShortPauses{.restart = 500ms, .reconnect = 100ms};

using telquist::testing::Env;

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

// Asks `holds` again, one round trip to the broker at a time, until it answers true: true then,
// false when `limit` passes first. For what the broker or the component does in its own time (a
// queue declared, a consumer registered, a message dead-lettered). `holds` is a named object of
// the caller's (g++ 12 temporaries: see CONTRIBUTING.md).
inline asio::awaitable<bool> RoundTripsUntil(const std::function<asio::awaitable<bool>()>& holds,
                                             std::chrono::steady_clock::duration limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    asio::awaitable<bool> ask = holds();
    const std::optional<bool> answer = co_await Finished(std::move(ask), left);
    if (!answer) co_return false;
    if (*answer) co_return true;
  }
}

// One broker component on an io_context of its own, with its signals and a log to wait on.
class Harness {
 public:
  explicit Harness(Pauses pauses = kShortPauses)
      : url(Env("TELQUIST_AMQP_URL")),
        log(io.get_executor(), kWait),
        finished(io.get_executor()),
        running(std::make_shared<core::RunningComponents>(io.get_executor())),
        ready(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        stop(core::MakeChannel<core::Empty>(io.get_executor(), 1)),
        errors(core::MakeChannel<core::Error>(io.get_executor(), 0)) {
    service = std::make_unique<telquist::testing::LoggerOnlyService>(log.logger);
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

  // Runs `body`, then stops the component and lets its run end. Tasks that outlive the run (the
  // publisher's pause, a reconnect in progress) are left to die with the io_context, as they die
  // with the process.
  void RunBody(std::function<asio::awaitable<void>()> body) {
    telquist::testing::RunAsync(
        io, std::move(body),
        [this] {
          stop->Close();
          if (started)
            telquist::testing::WaitUntil(
                io, [this] { return runEnded; }, 5s);
        },
        60s, 0s);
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

  // For RoundTripsUntil: whether `queue` exists, and when `ready` is given, holds that many ready
  // messages.
  std::function<asio::awaitable<bool>()> QueueHolds(
      std::string queue, std::optional<std::uint32_t> ready = std::nullopt) {
    return [this, queue = std::move(queue), ready]() -> asio::awaitable<bool> {
      const std::optional<std::uint32_t> count = co_await ReadyCount(queue);
      co_return count.has_value() && (!ready || *count == *ready);
    };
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
  telquist::testing::CapturedLog log;
  telquist::testing::Inbox<int> finished;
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
