#pragma once

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/component.hpp"
#include "core/config/tree.hpp"

namespace telquist::core::testing {

// A component whose run follows a script, and notes what it did in a shared journal.
class FakeComponent final : public Component {
 public:
  enum class Start {
    kCloseReady,  // ready by closing the ready signal
    kSendReady,   // ready by putting one item into it
    kFail,        // send `startError` instead of signalling ready
    kThrow,       // let an exception escape the run before ready
    kThrowLater,  // ready by closing, then let an exception escape once `trigger` closes
  };

  FakeComponent(std::string id, std::vector<std::string> deps,
                std::shared_ptr<std::vector<std::string>> journal)
      : id_(std::move(id)), deps_(std::move(deps)), journal_(std::move(journal)) {}

  Start start = Start::kCloseReady;
  std::string startError = "cannot start";
  std::vector<CommandLineFlag> flags;
  // Errors sent after start-up, each by an inner task of the component, once `trigger` closes.
  std::vector<std::string> errorsAfterStart;
  SignalPtr trigger;
  // Run just before ready is signalled, and just after stop fires.
  std::function<void()> beforeReady;
  std::function<void()> onStop;

  std::optional<Error> Configure(Service&, const config::ConfigTree&) override {
    return std::nullopt;
  }
  std::vector<std::string> DependsOn() const override { return deps_; }
  std::vector<CommandLineFlag> Flags() const override { return flags; }
  std::string ID() const override { return id_; }
  core::Logger Logger() const override { return {}; }

  asio::awaitable<void> Initialize(std::shared_ptr<RunningComponents> running, SignalPtr ready,
                                   SignalPtr stop, ChannelPtr<Error> errors) override {
    note("start");
    if (beforeReady) beforeReady();
    switch (start) {
      case Start::kCloseReady:
        ready->Close();
        break;
      case Start::kSendReady:
        co_await ready->Send(Empty{});
        break;
      case Start::kFail:
        co_await errors->Send(Error(startError));
        running->Done();
        co_return;
      case Start::kThrow:
        throw std::runtime_error("boom");
      case Start::kThrowLater:
        ready->Close();
        co_await trigger->Receive();
        throw std::runtime_error("late boom");
    }
    auto executor = co_await asio::this_coro::executor;
    for (const auto& text : errorsAfterStart) {
      asio::co_spawn(executor, sendLater(trigger, errors, Error(text), journal_, id_),
                     [](const std::exception_ptr&) {});
    }
    co_await stop->Receive();
    note("stop");
    if (onStop) onStop();
    running->Done();
  }

 private:
  static asio::awaitable<void> sendLater(SignalPtr trigger, ChannelPtr<Error> errors, Error error,
                                         std::shared_ptr<std::vector<std::string>> journal,
                                         std::string id) {
    co_await trigger->Receive();
    co_await errors->Send(error);
    journal->push_back("sent " + id + " " + error.Text());
  }

  void note(const std::string& what) { journal_->push_back(what + " " + id_); }

  std::string id_;
  std::vector<std::string> deps_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

}  // namespace telquist::core::testing
