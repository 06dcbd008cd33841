#pragma once

// Drives a device status repository on an io_context, with a publisher coroutine on the other end
// of its hand-off channel that records every message it takes.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "repository/pbx.hpp"

namespace telquist::testing {

// What the publisher saw of one message, copied when it took it.
struct Published {
  std::string OperationCode;
  std::string RoutingKey;
  std::string Body;
  repository::DeliveryPtr Origin;
};

class RecordingPublisher {
 public:
  // With `autoTake` a publisher takes every message as soon as it is handed over; without it the
  // test takes them one at a time with TakeOne.
  explicit RecordingPublisher(bool autoTake = true)
      : channel(core::MakeChannel<repository::OutgoingMessagePtr>(io.get_executor(), 0)) {
    if (autoTake) {
      asio::co_spawn(io, takeAll(channel, &published, &held, &keep), rethrow);
    }
  }

  ~RecordingPublisher() {
    channel->Close();
    io.run_for(std::chrono::seconds(5));
  }

  // Runs `operation` to its end (failing the test if it does not end within the deadline).
  template <class Operation>
  std::optional<core::Error> Run(Operation operation) {
    bool done = false;
    std::optional<core::Error> result;
    asio::co_spawn(io, std::move(operation),
                   [&](std::exception_ptr error, std::optional<core::Error> value) {
                     if (error) std::rethrow_exception(error);
                     done = true;
                     result = std::move(value);
                   });
    RunUntil(done);
    return result;
  }

  // Starts `operation` and runs what is ready; `done` turns true when it ends.
  template <class Operation>
  void Start(Operation operation, bool& done, std::optional<core::Error>& result) {
    asio::co_spawn(io, std::move(operation),
                   [&done, &result](std::exception_ptr error, std::optional<core::Error> value) {
                     if (error) std::rethrow_exception(error);
                     done = true;
                     result = std::move(value);
                   });
    io.restart();
    io.poll();
  }

  // Takes one message from the channel, waiting for it with a deadline; then runs what is ready.
  bool TakeOne() {
    bool done = false;
    asio::co_spawn(
        io,
        [](repository::OutgoingChannelPtr channel, std::vector<Published>* published,
           bool* done) -> asio::awaitable<void> {
          if (auto message = co_await channel->Receive()) published->push_back(Copy(**message));
          *done = true;
        }(channel, &published, &done),
        rethrow);
    RunUntil(done);
    io.restart();
    io.poll();
    return done;
  }

  void RunUntil(const bool& done) {
    while (!done) {
      if (io.stopped()) io.restart();  // an io_context stops whenever it runs out of work
      if (io.run_one_for(std::chrono::seconds(5)) == 0) {
        ADD_FAILURE() << "nothing happened for 5 s";
        return;
      }
    }
  }

  static Published Copy(const rabbitmqbroker::OutgoingMessage& message) {
    return {message.OperationCode, message.RoutingKey, message.Body, message.Origin};
  }

  asio::io_context io;
  repository::OutgoingChannelPtr channel;
  std::vector<Published> published;
  // With `keep`, the publisher holds on to every message it took, as a slow publisher would.
  bool keep = false;
  std::vector<repository::OutgoingMessagePtr> held;

 private:
  static void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  }

  static asio::awaitable<void> takeAll(repository::OutgoingChannelPtr channel,
                                       std::vector<Published>* published,
                                       std::vector<repository::OutgoingMessagePtr>* held,
                                       const bool* keep) {
    for (;;) {
      auto message = co_await channel->Receive();
      if (!message) co_return;
      published->push_back(Copy(**message));
      if (*keep) held->push_back(std::move(*message));
    }
  }
};

}  // namespace telquist::testing
