#include <benchmark/benchmark.h>

#include <chrono>

#include "core/logger.hpp"

namespace telquist::core {
namespace {

using namespace std::chrono_literals;

// A clock that moves 10 ms per entry: 100 entries per one-second window, so sampling lets every
// line through and the time text is rebuilt once per 100 lines, as with a steady 100 lines/s.
LoggerOptions discarding(LogLevel level, LogFormat format) {
  LoggerOptions options;
  options.level = level;
  options.format = format;
  options.sink = [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };
  options.clock = [now = std::chrono::system_clock::now()]() mutable { return now += 10ms; };
  return options;
}

void writtenLine(benchmark::State& state, LogFormat format) {
  const Logger logger =
      Logger::Create(discarding(LogLevel::kInfo, format), {{"service", "telquist"}})
          .With("component", "rabbitmq-broker");
  const std::string queue = "pbx.requests";
  for (auto _ : state) {
    logger.Info("message published", LogField::String("queue", queue),
                LogField::Int("delivery-tag", 12345),
                LogField::String("opcode", "EV_PBX_DEVICE_STATUS"));
  }
}

void BM_InfoThreeFieldsJson(benchmark::State& state) {
  writtenLine(state, LogFormat::kJson);
}
BENCHMARK(BM_InfoThreeFieldsJson);

void BM_InfoThreeFieldsConsole(benchmark::State& state) {
  writtenLine(state, LogFormat::kConsole);
}
BENCHMARK(BM_InfoThreeFieldsConsole);

// The same line again and again on the real clock: past the first 100 of each second, sampling
// drops it after hashing the message.
void BM_InfoSampledOut(benchmark::State& state) {
  LoggerOptions options = discarding(LogLevel::kInfo, LogFormat::kJson);
  options.clock = nullptr;
  const Logger logger = Logger::Create(std::move(options), {{"service", "telquist"}});
  for (auto _ : state) {
    logger.Info("message published", LogField::Int("delivery-tag", 12345));
  }
}
BENCHMARK(BM_InfoSampledOut);

void BM_DebugFilteredOut(benchmark::State& state) {
  const Logger logger =
      Logger::Create(discarding(LogLevel::kInfo, LogFormat::kJson), {{"service", "telquist"}});
  const std::string queue = "pbx.requests";
  for (auto _ : state) {
    logger.Debug("event received", LogField::String("queue", queue),
                 LogField::Int("delivery-tag", 12345),
                 LogField::String("opcode", "EV_PBX_DEVICE_STATUS"));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DebugFilteredOut);

}  // namespace
}  // namespace telquist::core
