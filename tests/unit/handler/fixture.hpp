#pragma once
// What the handler's tests share: a service that holds its components, a broker component that
// only hands back the queues the loop gives it, and a repository that records which of its
// operations ran.

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "component/rabbitmqbroker/rabbitmqbroker.hpp"
#include "core/channel.hpp"
#include "core/config/tree.hpp"
#include "core/logger.hpp"
#include "core/service.hpp"
#include "repository/pbx.hpp"
#include "support/captured_log.hpp"
#include "support/inbox.hpp"

namespace telquist::handler::testing {

using telquist::testing::CapturedLog;
using telquist::testing::Inbox;

// The service as the handler sees it: its name, its logger and its components by ID.
class TestService final : public core::Service {
 public:
  explicit TestService(core::Logger logger) : logger_(std::move(logger)) {}

  std::optional<core::Error> AddComponent(core::ComponentPtr component,
                                          std::vector<std::string>) override {
    components_[component->ID()] = std::move(component);
    return std::nullopt;
  }
  int Bootstrap(std::vector<std::string>) override { return 1; }
  std::expected<core::ComponentPtr, core::Error> Component(std::string_view id) override {
    const auto it = components_.find(std::string(id));
    if (it == components_.end()) {
      return std::unexpected(core::Error("missing component: [" + std::string(id) + "]"));
    }
    return it->second;
  }
  bool DebugMode() const override { return false; }
  core::ComponentPtr Handler() override { return nullptr; }
  core::Logger Logger() const override { return logger_; }
  const std::string& Name() const override { return name_; }
  void Shutdown() override {}
  const std::string& Version() const override { return version_; }

 private:
  core::Logger logger_;
  std::map<std::string, core::ComponentPtr> components_;
  std::string name_ = "telquist";
  std::string version_ = "v0";
};

// Stands where the broker component stands and keeps the queues the processing loop hands it:
// there is no broker behind it, so deliveries and publishing are the test's to play.
class QueueKeepingBroker final : public core::Component, public rabbitmqbroker::Broker {
 public:
  explicit QueueKeepingBroker(const asio::any_io_executor& executor)
      : consumed(executor), published(executor) {}

  // Broker
  rabbitmqbroker::BrokerConnection Client() const override { return nullptr; }
  const core::config::ConfigTree& Config() const override { return config_; }
  void Consume(std::string consumerTag, rabbitmqbroker::DeliveryChannelPtr deliveries,
               core::ChannelPtr<core::Error>) override {
    if (failConsume) throw std::runtime_error("consume refused");
    tag = std::move(consumerTag);
    consumed.Put(std::move(deliveries));
  }
  void Publish(rabbitmqbroker::OutgoingChannelPtr outgoing,
               core::ChannelPtr<core::Error>) override {
    publishStarted = std::chrono::steady_clock::now();
    published.Put(std::move(outgoing));
  }

  // Component
  std::optional<core::Error> Configure(core::Service&, const core::config::ConfigTree&) override {
    return std::nullopt;
  }
  std::vector<std::string> DependsOn() const override { return {}; }
  std::vector<core::CommandLineFlag> Flags() const override { return {}; }
  std::string ID() const override { return std::string(rabbitmqbroker::kID); }
  asio::awaitable<void> Initialize(std::shared_ptr<core::RunningComponents> running,
                                   core::SignalPtr ready, core::SignalPtr stop,
                                   core::ChannelPtr<core::Error>) override {
    ready->Close();
    (void)co_await stop->Receive();
    running->Done();
  }
  core::Logger Logger() const override { return {}; }

  // Makes Consume throw, as a fault inside the processing loop.
  bool failConsume = false;
  std::string tag;
  Inbox<rabbitmqbroker::DeliveryChannelPtr> consumed;
  Inbox<rabbitmqbroker::OutgoingChannelPtr> published;
  std::chrono::steady_clock::time_point publishStarted;

 private:
  core::config::ConfigTree config_;
};

}  // namespace telquist::handler::testing
