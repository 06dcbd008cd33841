#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messages.hpp"

namespace telquist::board {

using WallClock = std::chrono::system_clock;
using Time = WallClock::time_point;

// A row refuses new devices beyond this many, so a flood of made-up numbers cannot grow the
// board without end.
inline constexpr std::size_t kMaxRows = 10000;

enum class Direction { kOutgoing, kIncoming, kUnknown };

struct RowCall {
  std::string id;
  std::string peer;  // the other device's number, or empty when the call names none
  Direction direction = Direction::kUnknown;
  // When the board first saw the call. `witnessed`: it saw the call begin; otherwise the call was
  // already under way in the first status the board had of the device.
  Time since;
  bool witnessed = false;
};

struct Row {
  std::string site;
  std::string number;
  std::string name;
  std::string status;  // empty until a status has arrived
  std::vector<RowCall> calls;
  Time changed;  // the last change of status or calls (or when the first status arrived)
  // Unknown until an availability has arrived; `reason` says why, as the service wrote it.
  std::optional<bool> available;
  std::string reason;
};

// Where a row sorts: by site, then numbers of digits by their value, then any other number as
// text.
struct RowKey {
  std::string site;
  std::string number;
};
struct RowOrder {
  bool operator()(const RowKey& a, const RowKey& b) const;
};
using Rows = std::map<RowKey, Row, RowOrder>;

// One row per device, kept from the service's messages. It only knows what the messages say: a
// device appears with a topology, a snapshot or a status, and leaves when a topology or snapshot
// of its site no longer lists it.
class StatusTable {
 public:
  // Applies one message received at `now`; the result holds the rows whose status, calls or
  // availability changed (a status that repeats the last one changes nothing). An error leaves the
  // table as it was.
  std::expected<std::vector<Row>, std::string> Apply(const Message& message, Time now);

  const Rows& AllRows() const noexcept { return rows_; }
  std::size_t SiteCount() const;
  // When the last device list (a topology, sent every send interval) arrived.
  std::optional<Time> LastTopology() const noexcept { return lastTopology_; }

 private:
  std::optional<std::string> Reserve(const Message& message) const;
  Row& FindOrAdd(const std::string& site, const std::string& number);
  void SetDevices(const std::string& site, const std::vector<DeviceRecord>& devices,
                  const std::vector<StatusRecord>& statuses);
  bool SetStatus(const std::string& site, const StatusRecord& status, Time now);
  bool SetAvailability(const std::string& site, const AvailabilityRecord& availability);

  Rows rows_;
  std::optional<Time> lastTopology_;
};

}  // namespace telquist::board
