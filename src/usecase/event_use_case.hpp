#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/event_map.hpp"
#include "core/logger.hpp"
#include "repository/pbx.hpp"

namespace telquist::usecase {

// What an event use case warns, with the event attached, when it cannot decode its event and when
// the repository cannot process the record.
struct EventWarnings {
  std::string_view decodeFailed;
  std::string_view processFailed;
};

template <class Record>
using RepositoryOperation =
    asio::awaitable<std::optional<core::Error>> (repository::PBXRepository::*)(const Record&);

// The steps every event use case shares: decode `event`, run the record through `operation` of
// `repo`, and end each failure in one warning. A decoder that yields an empty optional marks an
// event about nothing this service watches: nothing runs and nothing is logged. Every argument
// must outlive the returned awaitable: await it at once.
template <class Decoded, class Record>
asio::awaitable<void> RunEventUseCase(
    repository::PBXRepository& repo, const core::Logger& logger, const core::EventMap& event,
    std::expected<Decoded, core::Error> (*decode)(const core::EventMap&),
    RepositoryOperation<Record> operation, EventWarnings warnings) {
  const auto decoded = decode(event);
  if (!decoded) {
    logger.Warn(warnings.decodeFailed, core::LogField::Object("event", event),
                core::LogField::Err(decoded.error()));
    co_return;
  }
  const Record* record = nullptr;
  if constexpr (std::is_same_v<Decoded, std::optional<Record>>) {
    if (!*decoded) co_return;
    record = &**decoded;
  } else {
    record = &*decoded;
  }
  const auto error = co_await (repo.*operation)(*record);
  if (error) {
    logger.Warn(warnings.processFailed, core::LogField::Object("event", event),
                core::LogField::Err(*error));
  }
}

}  // namespace telquist::usecase
