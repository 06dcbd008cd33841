#pragma once

// A logger whose lines (the JSON layout, debug and up unless told) a test keeps: to count, and to
// wait for one that has not come yet.

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "support/inbox.hpp"

namespace telquist::testing {

class CapturedLog {
 public:
  // `wait`: how long Logged waits for its line.
  CapturedLog(const asio::any_io_executor& executor, std::chrono::steady_clock::duration wait,
              core::LogLevel level = core::LogLevel::kDebug)
      : lines(executor), wait_(wait) {
    core::LoggerOptions options;
    options.level = level;
    options.format = core::LogFormat::kJson;
    options.sink = [this](std::string_view line) {
      all.emplace_back(line);
      lines.Put(std::string(line));
    };
    logger = core::Logger::Create(std::move(options), {{"service", "telquist"}});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Waits for the next line holding every one of `texts`; lines before it are passed over. False,
  // and a failed test naming the texts, when none comes in time.
  template <class... Texts>
  asio::awaitable<bool> Logged(Texts... texts) {
    const std::vector<std::string> parts = {std::string(texts)...};
    for (;;) {
      const auto line = co_await lines.Next(wait_);
      if (!line) {
        ADD_FAILURE() << "no log line with " << ::testing::PrintToString(parts);
        co_return false;
      }
      bool every = true;
      for (const auto& part : parts)
        every = every && line->find(part) != std::string::npos;
      if (every) co_return true;
    }
  }

  // How many of the lines so far hold `text`.
  std::size_t CountLogged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : all)
      n += line.find(text) != std::string::npos;
    return n;
  }

  core::Logger logger;
  // Every line so far, in order.
  std::vector<std::string> all;
  // The same lines, to be taken one by one as they come.
  Inbox<std::string> lines;

 private:
  std::chrono::steady_clock::duration wait_;
};

}  // namespace telquist::testing
