// Throughput of the AMI message parser on what a real PBX sent during calls, fed in 64 KiB reads
// as the client's reader does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "ami/action_writer.hpp"
#include "ami/parser.hpp"
#include "support/read_file.hpp"

namespace {

using telquist::ami::Message;
using telquist::ami::Parser;
using telquist::testing::ReadFile;

void ParseTranscript(benchmark::State& state, const std::string& path) {
  const std::string bytes = ReadFile(path);
  constexpr std::size_t kRead = 64 * 1024;
  std::size_t messages = 0;
  for (auto _ : state) {
    // A fresh parser for each pass, so that nothing is carried over from the pass before.
    Parser parser;
    Message message;
    for (std::size_t at = 0; at < bytes.size(); at += kRead) {
      // substr cuts the last read short: 150000 bytes go in as 65536, 65536 and 18928.
      parser.Feed(std::string_view(bytes).substr(at, kRead));
      // One read can hold many messages, so Next runs until it yields none; a message cut off at
      // the end of a read can complete only after a later Feed.
      while (parser.Next(message) == Parser::Result::kMessage) {
        ++messages;
        benchmark::DoNotOptimize(message);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  // The count runs over all iterations, and kIsRate divides it by the elapsed time.
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void BM_ParseLoad200Calls(benchmark::State& state) {
  ParseTranscript(state, TELQUIST_BENCH_LOAD_CAPTURE);
}
BENCHMARK(BM_ParseLoad200Calls)->Unit(benchmark::kMillisecond);

void BM_ParseTwoCallsOverlap(benchmark::State& state) {
  ParseTranscript(state, std::string(TELQUIST_BENCH_CAPTURES) + "/two-calls-overlap.txt");
}
BENCHMARK(BM_ParseTwoCallsOverlap)->Unit(benchmark::kMicrosecond);

void BM_WriteAction(benchmark::State& state) {
  const Message action = {{"Action", "PJSIPShowEndpoint"},
                          {"ActionID", "0b0a8e4c-3f2e-4d6a-9c1b-5e7f8a9b0c1d"},
                          {"Endpoint", "101"}};
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so its growth is paid in the first passes and not in
    // the steady figure.
    out.clear();
    benchmark::DoNotOptimize(telquist::ami::AppendAction(action, out));
  }
}
BENCHMARK(BM_WriteAction);

}  // namespace
