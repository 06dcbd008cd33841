// One DialBegin event from its decoding to both of its device-status messages handed to a
// publisher, in time and in heap allocations per event.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/event_map.hpp"
#include "core/channel.hpp"
#include "domain/dial_begin.hpp"
#include "domain/hangup.hpp"
#include "repository/pbx.hpp"

namespace telquist {
namespace {

// The DialBegin of a recorded call 101 -> 102, every key as the PBX sent it.
const core::EventMap kDialBegin = {
    {"Event", "DialBegin"},
    {"Privilege", "call,all"},
    {"Channel", "PJSIP/101-00000002"},
    {"ChannelState", "4"},
    {"ChannelStateDesc", "Ring"},
    {"CallerIDNum", "101"},
    {"CallerIDName", "Alice"},
    {"ConnectedLineNum", "<unknown>"},
    {"ConnectedLineName", "<unknown>"},
    {"Language", "en"},
    {"AccountCode", ""},
    {"Context", "internal"},
    {"Exten", "102"},
    {"Priority", "1"},
    {"Uniqueid", "1797302741.2"},
    {"Linkedid", "1797302741.2"},
    {"DestChannel", "PJSIP/102-00000003"},
    {"DestChannelState", "0"},
    {"DestChannelStateDesc", "Down"},
    {"DestCallerIDNum", "102"},
    {"DestCallerIDName", "Bob"},
    {"DestConnectedLineNum", "101"},
    {"DestConnectedLineName", "Alice"},
    {"DestLanguage", "en"},
    {"DestAccountCode", ""},
    {"DestContext", "internal"},
    {"DestExten", "102"},
    {"DestPriority", "1"},
    {"DestUniqueid", "1797302741.3"},
    {"DestLinkedid", "1797302741.2"},
    {"DialString", "102"},
    {"#", "17"},
    {"TimeReceived", "2026-12-15T03:00:00.000Z"},
};
const core::EventMap kHangupCaller = {
    {"Event", "Hangup"}, {"CallerIDNum", "101"}, {"Uniqueid", "1797302741.2"}};
const core::EventMap kHangupCallee = {
    {"Event", "Hangup"}, {"CallerIDNum", "102"}, {"Uniqueid", "1797302741.3"}};

std::shared_ptr<repository::PBXRepository> PhoneBook(int first, int count) {
  std::vector<domain::Device> devices;
  for (int n = first; n < first + count; ++n) {
    devices.push_back({std::to_string(n), "Phone " + std::to_string(n), "L1", "desk", "sip"});
  }
  return repository::NewPBXRepository(std::move(devices), domain::Location{1, 2, 3, 4});
}

// Takes every message and lets go of it, as the publisher does once the broker has confirmed.
asio::awaitable<void> Drain(repository::OutgoingChannelPtr channel) {
  for (;;) {
    auto message = co_await channel->Receive();
    if (!message) co_return;
  }
}

void Rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// DialBegin events between distinct pairs of phones, so that each starts from an idle pair; the
// hang-ups that bring them back are run, untimed, once every pair has been called.
void BM_DialBegin(benchmark::State& state) {
  constexpr int kPairs = 512;
  constexpr int kFirst = 1000;
  std::vector<core::EventMap> dials;
  std::vector<core::EventMap> hangups;
  for (int k = 0; k < kPairs; ++k) {
    const std::string caller = std::to_string(kFirst + 2 * k);
    const std::string callee = std::to_string(kFirst + 2 * k + 1);
    core::EventMap dial = kDialBegin;
    dial["CallerIDNum"] = caller;
    dial["DestCallerIDNum"] = callee;
    dial["Uniqueid"] = "1797302741." + std::to_string(2 * k);
    dial["DestUniqueid"] = "1797302741." + std::to_string(2 * k + 1);
    hangups.push_back({{"CallerIDNum", caller}, {"Uniqueid", dial["Uniqueid"]}});
    hangups.push_back({{"CallerIDNum", callee}, {"Uniqueid", dial["DestUniqueid"]}});
    dials.push_back(std::move(dial));
  }

  asio::io_context io;
  auto channel = core::MakeChannel<repository::OutgoingMessagePtr>(io.get_executor(), 0);
  auto repo = PhoneBook(kFirst, 2 * kPairs);
  repo->SetOutgoingChannel(channel);
  std::size_t untimed = 0;
  std::size_t start = 0;
  asio::co_spawn(io, Drain(channel), Rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        int k = 0;
        start = AllocationCount();
        for (auto _ : state) {
          const auto event = domain::NewDialBegin(dials[k]);
          auto error = co_await repo->ProcessDialBegin(*event);
          benchmark::DoNotOptimize(error);
          if (++k == kPairs) {
            state.PauseTiming();
            const std::size_t before = AllocationCount();
            for (const core::EventMap& hangup : hangups) {
              co_await repo->ProcessHangup(*domain::NewHangup(hangup));
            }
            k = 0;
            untimed += AllocationCount() - before;
            state.ResumeTiming();
          }
        }
        channel->Close();
      },
      Rethrow);
  io.run();
  // The first round also sizes each phone's call list once; later rounds reuse it.
  state.counters["allocs_per_event"] = benchmark::Counter(
      static_cast<double>(AllocationCount() - start - untimed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DialBegin);

// A whole call: its DialBegin and both hang-ups, four messages; the CPU time column is the one to
// read on a busy machine.
void BM_CallCycle(benchmark::State& state) {
  asio::io_context io;
  auto channel = core::MakeChannel<repository::OutgoingMessagePtr>(io.get_executor(), 0);
  auto repo = PhoneBook(100, 20);
  repo->SetOutgoingChannel(channel);
  asio::co_spawn(io, Drain(channel), Rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          co_await repo->ProcessDialBegin(*domain::NewDialBegin(kDialBegin));
          co_await repo->ProcessHangup(*domain::NewHangup(kHangupCaller));
          co_await repo->ProcessHangup(*domain::NewHangup(kHangupCallee));
        }
        channel->Close();
      },
      Rethrow);
  io.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_CallCycle);

// The decoding alone.
void BM_DecodeDialBegin(benchmark::State& state) {
  std::size_t counted = 0;
  for (auto _ : state) {
    const std::size_t before = AllocationCount();
    benchmark::DoNotOptimize(domain::NewDialBegin(kDialBegin));
    counted += AllocationCount() - before;
  }
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeDialBegin);

}  // namespace
}  // namespace telquist
