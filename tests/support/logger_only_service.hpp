/*
 * Hands out the logger it was built with and answers every other call with a fixed value or a
 * refusal, so code that only needs to log can be configured without a running service.
 */
#pragma once

// The service as far as a component's Configure needs it: its logger.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/service.hpp"

namespace telquist::testing {

class LoggerOnlyService final : public core::Service {
 public:
  explicit LoggerOnlyService(core::Logger logger) : logger_(std::move(logger)) {}

  std::optional<core::Error> AddComponent(core::ComponentPtr, std::vector<std::string>) override {
    return core::Error("not here");
  }
  int Bootstrap(std::vector<std::string>) override { return 1; }
  // Looking up "db" gives the error "missing component: [db]", and no id ever succeeds.
  std::expected<core::ComponentPtr, core::Error> Component(std::string_view id) override {
    return std::unexpected(core::Error("missing component: [" + std::string(id) + "]"));
  }
  bool DebugMode() const override { return true; }
  // There is no handler, so the pointer is null.
  core::ComponentPtr Handler() override { return nullptr; }
  core::Logger Logger() const override { return logger_; }
  const std::string& Name() const override { return name_; }
  void Shutdown() override {}
  // The same string as Name(), returned as a reference into this object.
  const std::string& Version() const override { return name_; }

 private:
  core::Logger logger_;
  std::string name_ = "telquist";
};

}  // namespace telquist::testing
