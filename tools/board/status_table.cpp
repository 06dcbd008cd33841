/*
 * Keeps the board's rows, one per site and number, in step with the messages handed to Apply.
 * Apply first asks Reserve whether the message fits, so a refused one touches nothing, then passes
 * its content to SetStatus, SetAvailability or SetDevices and notes the keys of the rows that
 * changed. Those keys become copies of the rows at the very end, so the caller gets their final
 * state. RowOrder decides both how rows sort and which keys count as the same row.
 */
#include "status_table.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

namespace telquist::board {

namespace {

// Without the first test an empty text would count as a number, since nothing in it fails the
// search.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Takes the first participant other than `own` as the peer, then lets an initiator that is another
// device replace it. For own "101", participants "101", "102", "103" and initiator "103", the loop
// finds "102" and the call ends as incoming from "103".
RowCall MakeCall(const std::string& own, const CallRecord& call, Time now, bool witnessed) {
  RowCall row{call.id, {}, Direction::kUnknown, now, witnessed};
  for (const std::string& participant : call.participants) {
    if (participant != own) {
      row.peer = participant;
      break;
    }
  }
  // With no initiator named, the direction stays kUnknown and the peer found above stands.
  if (call.initiator == own) {
    row.direction = Direction::kOutgoing;
  } else if (!call.initiator.empty()) {
    row.direction = Direction::kIncoming;
    row.peer = call.initiator;
  }
  return row;
}

}  // namespace

bool RowOrder::operator()(const RowKey& a, const RowKey& b) const {
  // Within a site, false sorts before true, so numbers of digits come first. Among them the
  // shorter one wins before the text is compared: "99" (2 digits) precedes "101" (3) with no
  // conversion that could overflow. Other numbers get size 0 and so compare by text alone.
  const auto rank = [](const RowKey& key) {
    const bool digits = AllDigits(key.number);
    return std::tuple(std::string_view(key.site), !digits, digits ? key.number.size() : 0,
                      std::string_view(key.number));
  };
  return rank(a) < rank(b);
}

std::size_t StatusTable::SiteCount() const {
  std::set<std::string_view> sites;
  for (const auto& [key, row] : rows_)
    sites.insert(key.site);
  return sites.size();
}

// An existing row comes back untouched. A new one has an empty status, which SetStatus reads as
// "none yet". No limit is checked here, so Reserve must have run first.
Row& StatusTable::FindOrAdd(const std::string& site, const std::string& number) {
  const auto [at, added] = rows_.try_emplace(RowKey{site, number});
  if (added) {
    at->second.site = site;
    at->second.number = number;
  }
  return at->second;
}

// Refuses, before anything changes, a message that would take the table past kMaxRows.
std::optional<std::string> StatusTable::Reserve(const Message& message) const {
  // A set, because a snapshot can name a new number both as a device and in a status: with 9999
  // rows that is one more row and fits, while two different new numbers are refused.
  std::set<std::string> fresh;
  const auto count = [&](const std::string& number) {
    if (!rows_.contains(RowKey{message.site, number})) fresh.insert(number);
  };
  if (const auto* status = std::get_if<StatusMessage>(&message.content)) {
    count(status->status.phoneNumber);
  } else if (const auto* availability = std::get_if<AvailabilityMessage>(&message.content)) {
    count(availability->availability.phoneNumber);
  } else if (const auto* topology = std::get_if<TopologyMessage>(&message.content)) {
    for (const auto& device : topology->devices)
      count(device.phoneNumber);
  } else if (const auto* full = std::get_if<FullInfoMessage>(&message.content)) {
    for (const auto& device : full->devices)
      count(device.phoneNumber);
    for (const auto& status : full->statuses)
      count(status.phoneNumber);
  }
  if (rows_.size() + fresh.size() > kMaxRows) return "too many devices";
  return std::nullopt;
}

// The site's rows become exactly the listed devices (and those with a status in a snapshot).
void StatusTable::SetDevices(const std::string& site, const std::vector<DeviceRecord>& devices,
                             const std::vector<StatusRecord>& statuses) {
  // Numbers with a status count as listed too, so such a row keeps its calls and their start times
  // instead of being erased and made anew by SetStatus.
  std::set<std::string> listed;
  for (const auto& device : devices)
    listed.insert(device.phoneNumber);
  for (const auto& status : statuses)
    listed.insert(status.phoneNumber);
  // Rows of other sites are left alone; an empty list removes all rows of this one.
  std::erase_if(rows_, [&](const auto& entry) {
    return entry.first.site == site && !listed.contains(entry.first.number);
  });
  for (const auto& device : devices)
    FindOrAdd(site, device.phoneNumber).name = device.fullname;
}

bool StatusTable::SetStatus(const std::string& site, const StatusRecord& status, Time now) {
  Row& row = FindOrAdd(site, status.phoneNumber);
  // Read before the status is overwritten below: calls in a first status were already under way,
  // so MakeCall gets `witnessed` false for them.
  const bool first = row.status.empty();
  std::vector<RowCall> calls;
  for (const CallRecord& call : status.calls) {
    const auto known = std::find_if(row.calls.begin(), row.calls.end(),
                                    [&](const RowCall& seen) { return seen.id == call.id; });
    // A call already known is carried over whole, so its `since` survives repeated statuses; one
    // that is no longer listed drops out.
    calls.push_back(known != row.calls.end() ? *known : MakeCall(row.number, call, now, !first));
  }
  const auto ids = [](const std::vector<RowCall>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const RowCall& call : list)
      out.push_back(call.id);
    return out;
  };
  // Calls are compared by id and in order: going from "a" to "a", "b" is a change, while a
  // repeated status leaves `changed` at its old time.
  const bool changed = first || row.status != status.status || ids(row.calls) != ids(calls);
  row.status = status.status;
  row.calls = std::move(calls);
  if (changed) row.changed = now;
  return changed;
}

bool StatusTable::SetAvailability(const std::string& site, const AvailabilityRecord& availability) {
  Row& row = FindOrAdd(site, availability.phoneNumber);
  // What shows is the mark of a device that cannot be reached, with its reason: a device that was
  // not marked and still is not changes nothing on the board.
  const bool wasOffline = row.available == false;
  // An empty optional does not equal false, so a row with no availability yet counts as not
  // offline: a first "available" is stored but returns false, a first "unavailable" returns true.
  const bool changed =
      wasOffline != !availability.available || (wasOffline && row.reason != availability.reason);
  row.available = availability.available;
  row.reason = availability.reason;
  return changed;
}

std::expected<std::vector<Row>, std::string> StatusTable::Apply(const Message& message, Time now) {
  if (std::holds_alternative<OtherMessage>(message.content)) return std::vector<Row>{};
  if (auto refusal = Reserve(message)) return std::unexpected(std::move(*refusal));

  std::vector<std::pair<std::string, std::string>> changed;
  const auto apply = [&](const StatusRecord& status) {
    if (SetStatus(message.site, status, now))
      changed.emplace_back(message.site, status.phoneNumber);
  };
  if (const auto* status = std::get_if<StatusMessage>(&message.content)) {
    apply(status->status);
  } else if (const auto* availability = std::get_if<AvailabilityMessage>(&message.content)) {
    if (SetAvailability(message.site, availability->availability))
      changed.emplace_back(message.site, availability->availability.phoneNumber);
  } else if (const auto* topology = std::get_if<TopologyMessage>(&message.content)) {
    // Rows added, renamed or removed by a device list are not put in `changed`.
    SetDevices(message.site, topology->devices, {});
    lastTopology_ = now;
  } else if (const auto* full = std::get_if<FullInfoMessage>(&message.content)) {
    SetDevices(message.site, full->devices, full->statuses);
    for (const auto& status : full->statuses)
      apply(status);
  }

  std::vector<Row> out;
  for (const auto& [site, number] : changed) {
    const auto found = rows_.find(RowKey{site, number});
    // A snapshot may name a device twice; it is reported once.
    if (found != rows_.end() && std::none_of(out.begin(), out.end(), [&](const Row& row) {
          return row.site == site && row.number == number;
        })) {
      out.push_back(found->second);
    }
  }
  return out;
}

}  // namespace telquist::board
